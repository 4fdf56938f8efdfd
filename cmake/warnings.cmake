# Language level, warnings and sanitizers, applied per target to the suite's
# own targets only; nothing here touches a parent project's targets or flags.
set(LIVE_SANITIZE OFF CACHE STRING
    "Sanitizers for the suite's own targets: ON (AddressSanitizer and UBSan), thread (ThreadSanitizer) or OFF")
if(LIVE_SANITIZE STREQUAL "thread")
  set(LIVE_SANITIZER_FLAGS -fsanitize=thread)
elseif(LIVE_SANITIZE)
  set(LIVE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
option(LIVE_WERROR "Treat warnings in the suite's sources as errors" OFF)
# The sources as the compiler may be given them relative to the build tree,
# where it runs: ccache with a base directory rewrites the paths so.
file(RELATIVE_PATH LIVE_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" LIVE_SOURCE_FROM_BUILD "${LIVE_SOURCE_FROM_BUILD}")

# Language level, warnings and sanitizers for one of our own targets.
# UNSANITIZED leaves the sanitizers out: for the test doubles that stand in
# for the tool, started thousands of times by the suite's own tests (an ASan
# program takes 15 ms to start and end here, a plain one 1.3 ms), whose
# sanitizing would check only the doubles.
function(live_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    # Reports name sources relative to the repository root.
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
    $<$<BOOL:${LIVE_SOURCE_FROM_BUILD}>:-fmacro-prefix-map=${LIVE_SOURCE_FROM_BUILD}/=>
    $<$<BOOL:${LIVE_WERROR}>:-Werror>)
  # <windows.h> without min/max macros and the rarely used APIs, in every file alike.
  if(WIN32)
    target_compile_definitions(${target} PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN)
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "UNSANITIZED" "" "")
  if(LIVE_SANITIZER_FLAGS AND NOT ARG_UNSANITIZED)
    target_compile_options(${target} PRIVATE ${LIVE_SANITIZER_FLAGS} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE ${LIVE_SANITIZER_FLAGS})
  endif()
  get_target_property(type ${target} TYPE)
  if(LIVE_SANITIZE STREQUAL "thread" AND type STREQUAL "EXECUTABLE" AND NOT ARG_UNSANITIZED)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_options.cc)
  endif()
endfunction()

# Language level, warnings and sanitizers, applied per target to the suite's
# own targets only; nothing here touches a parent project's targets or flags.
option(LIVE_SANITIZE "Build the suite with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(LIVE_WERROR "Treat warnings in the suite's sources as errors" OFF)

# Language level, warnings and sanitizers for one of our own targets.
function(live_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    # Reports name sources relative to the repository root.
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
    $<$<BOOL:${LIVE_WERROR}>:-Werror>)
  if(LIVE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

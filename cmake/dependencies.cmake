# Where the suite's libraries come from, in one place. By default Debian's
# packages as built (GoogleTest and fmt libraries, header-only nlohmann-json
# and CLI11). With LIVE_DEPS_FROM_SOURCE, for a standard library other than
# the one Debian built them against (libc++): GoogleTest built here from the
# sources Debian ships, fmt header-only. Either way the targets below are
# what the rest of the build links: live_fmt, live_gtest.
option(LIVE_DEPS_FROM_SOURCE
       "Build GoogleTest from its sources and use fmt header-only (for a build with libc++)" OFF)
set(LIVE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, used with LIVE_DEPS_FROM_SOURCE (Debian's googletest package)")

find_package(Threads REQUIRED)

add_library(live_fmt INTERFACE)
add_library(live_gtest INTERFACE)

if(CMAKE_CROSSCOMPILING)
  # Another system (Windows by mingw-w64): Debian's header-only libraries serve
  # any target, but /usr/include itself must never reach a cross compiler, where
  # it would shadow the target's own C library. Only their folders are staged.
  set(staged ${CMAKE_BINARY_DIR}/_deps/host-headers)
  file(MAKE_DIRECTORY ${staged})
  foreach(dir fmt nlohmann CLI)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "the cross build needs /usr/include/${dir} (Debian's libfmt-dev, nlohmann-json3-dev, libcli11-dev)")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${staged}/${dir} SYMBOLIC)
  endforeach()
  add_library(live_host_headers INTERFACE)
  target_include_directories(live_host_headers SYSTEM INTERFACE ${staged})
  add_library(nlohmann_json::nlohmann_json ALIAS live_host_headers)
  add_library(CLI11::CLI11 ALIAS live_host_headers)
  target_compile_definitions(live_fmt INTERFACE FMT_HEADER_ONLY=1)
  target_link_libraries(live_fmt INTERFACE live_host_headers)
  if(NOT LIVE_DEPS_FROM_SOURCE)
    message(FATAL_ERROR "a cross build takes GoogleTest from its sources: set LIVE_DEPS_FROM_SOURCE")
  endif()
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
endif()

if(LIVE_DEPS_FROM_SOURCE)
  if(NOT EXISTS ${LIVE_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "LIVE_DEPS_FROM_SOURCE needs GoogleTest's sources in ${LIVE_GTEST_SOURCE_DIR} "
                        "(Debian's package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${LIVE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT CMAKE_CROSSCOMPILING)
    target_link_libraries(live_fmt INTERFACE fmt::fmt-header-only)
  endif()
  target_link_libraries(live_gtest INTERFACE gtest)
else()
  find_package(GTest 1.11 REQUIRED)
  target_link_libraries(live_fmt INTERFACE fmt::fmt)
  target_link_libraries(live_gtest INTERFACE GTest::gtest)
endif()

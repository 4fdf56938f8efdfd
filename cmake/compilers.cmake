# The compilers the suite is built and tested with. An older one would fail
# deep in a header (C++20's <source_location>, <span>, designated
# initialisers), so it is refused here, in one line.
set(LIVE_MIN_GCC 12)
set(LIVE_MIN_CLANG 16)
if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS LIVE_MIN_GCC) OR
   (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS LIVE_MIN_CLANG))
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} is too old for the vek live suite: "
                      "it needs GCC ${LIVE_MIN_GCC} or Clang ${LIVE_MIN_CLANG} or newer")
endif()

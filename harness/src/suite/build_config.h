// Settings fixed when a suite executable is built. Each executable that links
// the harness compiles its own definition (see live_suite_config in CMake).
#pragma once

#include <string_view>

namespace live::build_config {

/// The suite's source directory, under which the golden files lie.
extern const std::string_view kSourceDir;

}  // namespace live::build_config

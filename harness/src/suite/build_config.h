// Settings fixed when a suite executable is built. Each executable that links
// the harness compiles its own definitions (see live_suite_config in CMake).
#pragma once

#include <string_view>

namespace live::build_config {

/// The tool executable built next to the suite.
extern const std::string_view kDefaultToolPath;
/// The suite's source directory, under which the golden files lie.
extern const std::string_view kSourceDir;

}  // namespace live::build_config

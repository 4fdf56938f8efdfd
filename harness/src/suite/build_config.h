// Settings fixed when a suite executable is built. Each executable that links
// the harness compiles its own definition (see live_suite_config in CMake).
#pragma once

#include <string_view>

namespace live::build_config {

/// The golden directory: where golden files are read and --update-golden
/// writes (LIVE_GOLDEN_DIR, or the directory a parent's suite names).
extern const std::string_view kGoldenDir;

}  // namespace live::build_config

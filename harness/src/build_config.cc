/*
 * Turns two paths set by the build into string constants; compilation stops when the build leaves
 * either one undefined.
 */
#include "live/build_config.h"

#ifndef LIVE_DEFAULT_TOOL_PATH
#error "LIVE_DEFAULT_TOOL_PATH must name the tool built next to the suite"
#endif
#ifndef LIVE_SOURCE_DIR
#error "LIVE_SOURCE_DIR must name the suite's source directory"
#endif

namespace live::build_config {

const std::string_view kDefaultToolPath = LIVE_DEFAULT_TOOL_PATH;
const std::string_view kSourceDir = LIVE_SOURCE_DIR;

}  // namespace live::build_config

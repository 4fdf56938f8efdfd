// Showing two byte strings that should be equal so that a person can see why
// they are not: where they part, and every invisible byte made visible.
#pragma once

#include <string>
#include <string_view>

#include "live/check.h"  // check_bytes_eq, reported with bytes_diff

namespace live {

/// Where `observed` and `expected` first differ (byte offset, line, column)
/// and both sides around that point, with their lengths. Long sides are cut
/// to a window around the difference.
std::string bytes_diff(std::string_view observed, std::string_view expected);

}  // namespace live

// Whether the diffs of a failure are coloured.
#pragma once

namespace live {

/// As GoogleTest colours its own output (--gtest_color), never with
/// NO_COLOR set, and never into a report file, which holds the same text.
bool colour_diffs();

}  // namespace live

// A line-based unified diff of an output against its golden file, as
// developers know it from diff -u: every changed line of every hunk, with
// context, bounded for huge outputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace live {

/// The hunks that turn `expected` (the golden file, "-" lines) into
/// `observed` ("+" lines), three lines of context each, under a header that
/// names both. At most `max_lines` lines of hunks are shown, then a count of
/// what was left out. A line that would not show as it is (line ends other
/// than "\n", tabs, control or invisible characters, bytes that are not
/// UTF-8) is shown quoted, with those made visible; a line is cut after
/// 1000 bytes, and sides over 16 MiB are not diffed at all. With `colour`, removed
/// lines are red, added ones green and hunk headers cyan (ANSI escapes).
std::string unified_diff(std::string_view observed, std::string_view expected, std::string_view expected_name,
                         std::string_view observed_name, std::size_t max_lines = 200, bool colour = false);

/// A unified diff, and its changed lines alone: the "-" and "+" lines and
/// the notes about them, each ending in "\n", without the headers, hunk
/// positions and context, so that the same change made to many files has
/// the same changed lines.
struct LineDiff {
  std::string text;
  std::string changed_lines;
};

/// unified_diff, with its changed lines.
LineDiff line_diff(std::string_view observed, std::string_view expected, std::string_view expected_name,
                   std::string_view observed_name, std::size_t max_lines = 200, bool colour = false);

}  // namespace live

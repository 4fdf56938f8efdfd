// Matching a run against a snapshot's lines: "[..]" takes any text within a
// line and a line "..." any number of lines. Also the merge an update
// writes, which keeps each wildcard of the old file where the run still
// matches it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "suite/snapshot_format.h"
#include "suite/snapshot_redaction.h"

namespace live::snap {

/// Above this many bytes of a stream, an update writes the run as it is
/// instead of keeping the old file's wildcards.
inline constexpr std::size_t kMaxMergeBytes = std::size_t{16} << 20;

/// Whether `text` matches `pattern`, where "[..]" takes any text.
bool text_matches(std::string_view pattern, std::string_view text);

/// Whether `line` matches `pattern`: as it is when the pattern is literal,
/// with its wildcards otherwise, and " (no-eol)" the same on both.
bool line_matches(const PatternLine& pattern, const Line& line);

/// Whether the stream matches `pattern` whole: lines one for one, "..."
/// taking any number, as a glob takes characters.
bool lines_match(const std::vector<PatternLine>& pattern, Stream& stream);

/// Appends the section's lines as an update writes them: the pattern's lines
/// where they still match (wildcards kept), the run's lines elsewhere. A
/// stream too large to align with the pattern is written as it is.
void append_merged(std::string& file, const std::vector<PatternLine>& pattern, Stream& stream);

}  // namespace live::snap

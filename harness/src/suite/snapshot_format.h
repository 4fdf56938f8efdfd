// The snapshot file's text, apart from what it means: its head ("command:",
// "exit code:"), its sections ("--- stdout", "--- stdout (json)",
// "--- stderr"), and how a stream's line is written there (the indent, the
// escapes with " (esc)", " (no-eol)"). Reading a file back into pattern
// lines is here; matching them is snapshot_match.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace live::snap {

inline constexpr std::string_view kAnyText = "[..]";
inline constexpr std::string_view kAnyLines = "...";
inline constexpr std::string_view kNoEol = " (no-eol)";
inline constexpr std::string_view kEsc = " (esc)";
inline constexpr std::string_view kIndent = "  ";
inline constexpr std::string_view kStdoutHeader = "--- stdout";
inline constexpr std::string_view kJsonStdoutHeader = "--- stdout (json)";
inline constexpr std::string_view kStderrHeader = "--- stderr";
inline constexpr std::string_view kHomeHeader = "--- home";
inline constexpr std::string_view kHomeUnchangedHeader = "--- home (unchanged)";

/// One line of a stream, without its line end.
struct Line {
  std::string_view text;
  bool no_eol = false;
};

/// One line of a snapshot's stream section.
struct PatternLine {
  std::string text;
  bool literal = false;  ///< written with escapes: no wildcards
  bool no_eol = false;
  bool any_lines = false;  ///< the line "..."
};

struct Section {
  bool json = false;
  std::vector<PatternLine> lines;
  std::string json_text;  ///< the JSON section's lines, unindented
};

/// The home section as it stands in the file, read by snapshot_home.h.
struct HomeSectionText {
  bool present = false;        ///< the file has a home section
  std::size_t first_line = 0;  ///< the line number of its first entry line
  std::string text;            ///< its lines after the header, as they are
};

struct SnapshotFile {
  std::int32_t exit_code = 0;
  Section out;
  Section err;
  HomeSectionText home;
};

/// The file's first two lines, for a command already redacted.
std::string render_head(std::string_view command, std::int32_t exit_code);

/// Appends a section's header line (kStdoutHeader and the like).
inline void append_header(std::string& file, std::string_view header) {
  file += header;
  file += '\n';
}

/// Appends one line of a section, already encoded, with its indent. Inline:
/// a stream can have millions of lines.
inline void append_line(std::string& file, std::string_view encoded) {
  file += kIndent;
  file += encoded;
  file += '\n';
}

/// `line` as a snapshot writes it, without the indent: with escapes and
/// " (esc)" when it holds a control character, a byte that is not UTF-8,
/// trailing white space or what would read as a wildcard.
std::string encode(const Line& line);

/// A line of the old file as an update writes it again, wildcards and all.
std::string encode(const PatternLine& line);

/// A line as written in the file, without its indent, read back: escapes,
/// " (esc)", " (no-eol)" and "...". Throws std::invalid_argument naming
/// `line_number`.
PatternLine parse_pattern_line(std::string_view text, std::size_t line_number);

/// `file` read as a snapshot. Throws std::invalid_argument with the line
/// and what is wrong with it.
SnapshotFile parse_snapshot(std::string_view file);

}  // namespace live::snap

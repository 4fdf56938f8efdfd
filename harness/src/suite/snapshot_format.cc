/*
 * Converts between lines of output and their form in a snapshot file. encode adds escapes and end
 * markers where a line would otherwise be misread, and parse_pattern_line takes them off in the
 * reverse order. parse_snapshot splits a whole file into exit code, streams and home, and throws
 * std::invalid_argument with the line number for most errors of layout.
 */
#include "suite/snapshot_format.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "system/utf8.h"

namespace live::snap {
namespace {

// Tells whether a line must be written with escapes to be read back as the same text. A backslash
// alone does not count, because unescape runs only on lines marked with kEsc.
bool needs_escape(std::string_view text) {
  if (valid_utf8_prefix(text) != text.size()) return true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
  }
  // Text that ends like a marker would lose that ending in parse_pattern_line, and text that looks
  // like a wildcard would match too much.
  return text.ends_with(' ') || text.ends_with('\t') || text.ends_with(kEsc) || text.ends_with(kNoEol) ||
         text == kAnyLines || text.find(kAnyText) != std::string_view::npos ||
         text.find('\t') != std::string_view::npos;
}

std::string escape(std::string_view text) {
  std::string escaped;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_char_length(text.substr(i));
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length > 1) {
      escaped.append(text.substr(i, length));
      i += length;
      continue;
    }
    if (text[i] == '\\') {
      escaped += "\\\\";
    } else if (text[i] == '\r') {
      escaped += "\\r";
    } else if (text[i] == '\t') {
      escaped += "\\t";
    } else if (length == 0 || byte < 0x20 || byte == 0x7F || (text[i] == ' ' && i + 1 == text.size())) {
      // Only the very last space is escaped, which is enough to keep the line from ending in white
      // space: "ab  " becomes "ab \x20". A length of 0 means the byte is not part of well-formed
      // UTF-8.
      escaped += fmt::format("\\x{:02X}", byte);
    } else {
      escaped += text[i];
    }
    ++i;
  }
  return escaped;
}

std::string unescape(std::string_view text, std::size_t line_number) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // A backslash at the end of the text gives '\0' here, which fits no escape and ends in the
    // throw below.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '\\' || next == 'r' || next == 't') {
      bytes += next == '\\' ? '\\' : next == 'r' ? '\r' : '\t';
      ++i;
      continue;
    }
    unsigned value = 0;
    // Both digits must be there and be used: for "\x4G" from_chars stops after the 4, the pointers
    // differ and the escape is refused. Skipping 3 here and 1 in the loop passes all four
    // characters.
    if (next == 'x' && i + 3 < text.size() + 0 &&
        std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr == text.data() + i + 4) {
      bytes += static_cast<char>(value);
      i += 3;
      continue;
    }
    throw std::invalid_argument(fmt::format("line {}: an escape other than \\\\, \\r, \\t or \\xHH", line_number));
  }
  return bytes;
}

}  // namespace

PatternLine parse_pattern_line(std::string_view text, std::size_t line_number) {
  PatternLine line;
  // encode puts kNoEol after kEsc, so it has to come off first; otherwise the kEsc before it would
  // not be found.
  if (text.ends_with(kNoEol)) {
    line.no_eol = true;
    text.remove_suffix(kNoEol.size());
  }
  if (text.ends_with(kEsc)) {
    line.literal = true;
    line.text = unescape(text.substr(0, text.size() - kEsc.size()), line_number);
    // Returning here keeps an escaped "..." from reaching the wildcard test below.
    return line;
  }
  line.any_lines = text == kAnyLines && !line.no_eol;
  line.text = std::string(text);
  return line;
}

std::string render_head(std::string_view command, std::int32_t exit_code) {
  return fmt::format("command: {}\nexit code: {}\n", command, exit_code);
}

std::string encode(const Line& line) {
  std::string text = needs_escape(line.text) ? escape(line.text) + std::string(kEsc) : std::string(line.text);
  if (line.no_eol) text += kNoEol;
  return text;
}

// Text that is not literal is written as it stands, so its wildcards survive an update.
std::string encode(const PatternLine& line) {
  return (line.literal ? escape(line.text) + std::string(kEsc) : line.text) + (line.no_eol ? std::string(kNoEol) : "");
}

SnapshotFile parse_snapshot(std::string_view file) {
  SnapshotFile parsed;
  std::vector<std::string_view> lines;
  // The lines are views into `file`. A final line feed adds no empty line: "a\nb" and "a\nb\n"
  // both give two.
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = std::min(file.find('\n', at), file.size());
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  std::size_t i = 0;
  // The command line is optional and its content is not checked.
  if (i < lines.size() && lines[i].starts_with("command:")) ++i;
  std::string error;
  if (i >= lines.size() || !lines[i].starts_with("exit code: ")) {
    throw std::invalid_argument(fmt::format("line {}: \"exit code: <number>\" expected", i + 1));
  }
  const std::optional<std::int32_t> code = parse_i32(lines[i].substr(11), &error);
  if (!code) throw std::invalid_argument(fmt::format("line {}: {}", i + 1, error));
  parsed.exit_code = *code;
  ++i;
  // `section` also records progress: null before stdout, then `out`, then `err`. The header checks
  // below use it to refuse sections that are repeated or out of order.
  Section* section = nullptr;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Once the home has begun, every line is kept raw, even one that looks like a stream header;
    // parse_home_section reads it later.
    if (parsed.home.present) {
      parsed.home.text += line;
      parsed.home.text += '\n';
      continue;
    }
    if (line == kHomeHeader || line == kHomeUnchangedHeader) {
      if (section != &parsed.err) throw std::invalid_argument(fmt::format("line {}: home must follow stderr", i + 1));
      parsed.home.present = true;
      parsed.home.first_line = i + 2;
      if (line == kHomeUnchangedHeader && i + 1 < lines.size() && !lines[i + 1].empty()) {
        throw std::invalid_argument(fmt::format("line {}: an unchanged home lists nothing", i + 2));
      }
      continue;
    }
    if (line == kStdoutHeader || line == kJsonStdoutHeader) {
      if (section != nullptr) throw std::invalid_argument(fmt::format("line {}: stdout must come first", i + 1));
      section = &parsed.out;
      section->json = line == kJsonStdoutHeader;
    } else if (line == kStderrHeader) {
      if (section != &parsed.out) throw std::invalid_argument(fmt::format("line {}: stderr must follow stdout", i + 1));
      section = &parsed.err;
    } else if (section == nullptr) {
      throw std::invalid_argument(fmt::format("line {}: \"--- stdout\" expected", i + 1));
    } else if (!line.empty() && !line.starts_with(kIndent)) {
      throw std::invalid_argument(fmt::format("line {}: a stream's lines are indented by two spaces", i + 1));
    } else if (section->json) {
      section->json_text += std::string(line.substr(std::min(line.size(), kIndent.size()))) + "\n";
    } else {
      // An empty line may lack the indent, as editors strip trailing spaces. The min keeps substr
      // within such a line, where a start past the end would throw std::out_of_range.
      section->lines.push_back(parse_pattern_line(line.substr(std::min(line.size(), kIndent.size())), i + 1));
    }
  }
  // `err` can be reached only through `out`, so this one test proves that both streams were
  // present.
  if (section != &parsed.err) throw std::invalid_argument("\"--- stdout\" and \"--- stderr\" expected");
  return parsed;
}

}  // namespace live::snap

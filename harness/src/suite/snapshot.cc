#include "suite/snapshot.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "suite/strict_json.h"
#include "system/utf8.h"

namespace live {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kAnyText = "[..]";
constexpr std::string_view kAnyLines = "...";
constexpr std::string_view kNoEol = " (no-eol)";
constexpr std::string_view kEsc = " (esc)";
constexpr std::string_view kIndent = "  ";
/// Above this many cells of the alignment table, or this many bytes of a
/// stream, an update writes the run as it is instead of keeping the old
/// file's wildcards.
constexpr std::size_t kMaxAlignment = std::size_t{1} << 22;
constexpr std::size_t kMaxMergeBytes = std::size_t{16} << 20;
/// Standard output larger than this is never read as JSON: the reader takes
/// about sixteen times the text in memory.
constexpr std::size_t kMaxJsonBytes = std::size_t{16} << 20;
/// JSON nested deeper than this is compared as text: nothing walks it.
constexpr int kMaxJsonDepth = 64;

/// One line of a stream, without its line end.
struct Line {
  std::string_view text;
  bool no_eol = false;
};

/// One line of a snapshot's stream section.
struct PatternLine {
  std::string text;
  bool literal = false;    ///< written with escapes: no wildcards
  bool no_eol = false;
  bool any_lines = false;  ///< the line "..."
};

struct Section {
  bool json = false;
  std::vector<PatternLine> lines;
  std::string json_text;  ///< the JSON section's lines, unindented
};

struct SnapshotFile {
  std::int32_t exit_code = 0;
  Section out;
  Section err;
};

// ---- a run's lines, redacted ------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Finds what `redact` would replace. Its searchers are made once: a stream
/// may have millions of lines, and making one costs more than searching a
/// short line.
class RedactionFinder {
 public:
  explicit RedactionFinder(const SnapshotRun& run) {
    for (const auto& [from, placeholder] : run.redactions) {
      if (!from.empty()) searchers_.emplace_back(from.begin(), from.end());
    }
    if (!run.pid.empty()) searchers_.emplace_back(run.pid.begin(), run.pid.end());
  }

  /// Whether `text` holds any of it. A line can be a whole stream of
  /// hundreds of MiB: a skipping search, at memory speed.
  bool found_in(std::string_view text) const {
    for (const auto& searcher : searchers_) {
      if (std::search(text.begin(), text.end(), searcher) != text.end()) return true;
    }
    return false;
  }

 private:
  std::vector<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searchers_;
};

/// `text` with every `from` replaced by `to`, in one pass; with
/// `whole_number`, only where no digit stands right before or after.
void replace_all(std::string& text, std::string_view from, std::string_view to, bool whole_number = false) {
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t found; (found = text.find(from, pos)) != std::string::npos;) {
    const std::size_t end = found + from.size();
    if (whole_number && ((found > 0 && is_digit(text[found - 1])) || (end < text.size() && is_digit(text[end])))) {
      out.append(text, pos, end - pos);
    } else {
      out.append(text, pos, found - pos);
      out += to;
    }
    pos = end;
  }
  out.append(text, pos);
  text.swap(out);
}

/// `text` with each redaction's text replaced by its placeholder, and the
/// suite's pid where it stands as a whole number.
void redact(std::string& text, const SnapshotRun& run) {
  for (const auto& [from, placeholder] : run.redactions) replace_all(text, from, placeholder);
  replace_all(text, run.pid, "[PID]", true);
}

/// Throws SnapshotOutOfTime once `run.until` has passed.
void check_time(const SnapshotRun& run) {
  if (run.until && std::chrono::steady_clock::now() >= *run.until) {
    throw SnapshotOutOfTime("the time for comparing ran out");
  }
}

/// A stream read line by line from byte offsets, each line redacted only
/// when asked for, into storage of its own: nothing is indexed or copied
/// up front, so a stream of any size or any number of lines costs no memory
/// beyond its capture. Every line read counts towards the run's time.
class Stream {
 public:
  Stream(std::string_view bytes, const SnapshotRun& run) : bytes_(bytes), run_(run), finder_(run) {}

  std::size_t size() const { return bytes_.size(); }
  bool at_end(std::size_t offset) const { return offset >= bytes_.size(); }

  /// The line at `offset` as it is; `*next` is the offset after it.
  Line raw(std::size_t offset, std::size_t* next) const {
    // The clock now and then: every few thousand lines, or every MiB, since
    // matching a line costs about its length.
    if (++lines_read_ % 4096 == 0 || bytes_read_ > (std::size_t{1} << 20)) {
      bytes_read_ = 0;
      check_time();
    }
    const std::string_view rest = bytes_.substr(offset);
    const void* end = std::memchr(rest.data(), '\n', rest.size());
    if (end == nullptr) {
      bytes_read_ += rest.size();
      *next = bytes_.size();
      return {rest, true};
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - rest.data());
    bytes_read_ += length;
    *next = offset + length + 1;
    return {rest.substr(0, length), false};
  }

  /// Throws SnapshotOutOfTime once the run's time is up.
  void check_time() const { live::check_time(run_); }

  /// The same line, redacted. The view lasts until the next call.
  Line redacted(std::size_t offset, std::size_t* next) {
    Line line = raw(offset, next);
    if (!finder_.found_in(line.text)) return line;
    scratch_.assign(line.text);
    redact(scratch_, run_);
    line.text = scratch_;
    return line;
  }

 private:
  std::string_view bytes_;
  const SnapshotRun& run_;
  RedactionFinder finder_;
  std::string scratch_;
  mutable std::size_t lines_read_ = 0;
  mutable std::size_t bytes_read_ = 0;  ///< since the clock was last read
};

// ---- escaping ---------------------------------------------------------

bool needs_escape(std::string_view text) {
  if (valid_utf8_prefix(text) != text.size()) return true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
  }
  return text.ends_with(' ') || text.ends_with('\t') || text.ends_with(kEsc) || text.ends_with(kNoEol) ||
         text == kAnyLines || text.find(kAnyText) != std::string_view::npos || text.find('\t') != std::string_view::npos;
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
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '\\' || next == 'r' || next == 't') {
      bytes += next == '\\' ? '\\' : next == 'r' ? '\r' : '\t';
      ++i;
      continue;
    }
    unsigned value = 0;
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

/// `line` as a snapshot writes it, without the indent.
std::string encode(const Line& line) {
  std::string text = needs_escape(line.text) ? escape(line.text) + std::string(kEsc) : std::string(line.text);
  if (line.no_eol) text += kNoEol;
  return text;
}

// ---- matching text ----------------------------------------------------

/// Where `piece` first stands in `text` at or after `from`. find() compares
/// a piece at every byte, which for a long piece in a long line is their
/// product; a long one is found in time linear in both (Knuth, Morris and
/// Pratt), whatever its bytes.
std::size_t find_piece(std::string_view text, std::string_view piece, std::size_t from) {
  constexpr std::size_t kLongPiece = 32;
  if (piece.size() < kLongPiece) return text.find(piece, from);
  // Its table costs its length: made only for a text as long, which the
  // search reads anyway.
  if (from > text.size() || text.size() - from < piece.size()) return std::string_view::npos;
  // fallback[i]: the length of the longest proper border of piece[0..i].
  std::vector<std::size_t> fallback(piece.size(), 0);
  for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
    while (k > 0 && piece[i] != piece[k]) k = fallback[k - 1];
    if (piece[i] == piece[k]) ++k;
    fallback[i] = k;
  }
  for (std::size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != piece[k]) k = fallback[k - 1];
    if (text[i] == piece[k]) ++k;
    if (k == piece.size()) return i + 1 - piece.size();
  }
  return std::string_view::npos;
}

bool text_matches(std::string_view pattern, std::string_view text) {
  std::size_t star = pattern.find(kAnyText);
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  std::size_t at = star;
  pattern.remove_prefix(star + kAnyText.size());
  // Every piece between wildcards as early as it fits; the last at the end.
  while (true) {
    star = pattern.find(kAnyText);
    if (star == std::string_view::npos) {
      return text.size() - at >= pattern.size() && text.ends_with(pattern);
    }
    const std::size_t found = find_piece(text, pattern.substr(0, star), at);
    if (found == std::string_view::npos) return false;
    at = found + star;
    pattern.remove_prefix(star + kAnyText.size());
  }
}

bool line_matches(const PatternLine& pattern, const Line& line) {
  if (pattern.no_eol != line.no_eol) return false;
  return pattern.literal ? pattern.text == line.text : text_matches(pattern.text, line.text);
}

/// Whether the line at `offset` matches `pattern`; `*next` is the offset
/// after it. A line of "[..]" alone takes any line: its text, which may be
/// a whole stream, is not even searched for what a redaction would replace.
bool line_matches(const PatternLine& pattern, Stream& stream, std::size_t offset, std::size_t* next) {
  if (!pattern.literal && pattern.text == kAnyText) return pattern.no_eol == stream.raw(offset, next).no_eol;
  return line_matches(pattern, stream.redacted(offset, next));
}

/// Whether the stream matches `pattern` whole: lines one for one, "..."
/// taking any number, as a glob takes characters.
bool lines_match(const std::vector<PatternLine>& pattern, Stream& stream) {
  std::size_t p = 0;
  std::size_t o = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  std::size_t next = 0;
  while (!stream.at_end(o)) {
    if (p < pattern.size() && pattern[p].any_lines) {
      star = p++;
      mark = o;
    } else if (p < pattern.size() && line_matches(pattern[p], stream, o, &next)) {
      ++p;
      o = next;
    } else if (star) {
      p = *star + 1;
      stream.raw(mark, &mark);
      o = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p].any_lines) ++p;
  return p == pattern.size();
}

/// Appends each line of `stream`, redacted and encoded, to `file`.
void append_encoded(std::string& file, Stream& stream) {
  for (std::size_t o = 0, next = 0; !stream.at_end(o); o = next) {
    file += kIndent;
    file += encode(stream.redacted(o, &next));
    file += '\n';
  }
}

/// Appends the section's lines as an update writes them: the pattern's lines
/// where they still match (wildcards kept), the run's lines elsewhere. A
/// stream too large to align with the pattern is written as it is.
void append_merged(std::string& file, const std::vector<PatternLine>& pattern, Stream& stream) {
  if (stream.size() > kMaxMergeBytes) return append_encoded(file, stream);
  // Counted before anything is copied: millions of short lines would take
  // far more memory as strings than as bytes.
  std::size_t n = 0;
  for (std::size_t o = 0, next = 0; !stream.at_end(o); o = next, ++n) stream.raw(o, &next);
  if ((pattern.size() + 1) * (n + 1) > kMaxAlignment) return append_encoded(file, stream);
  struct OwnedLine {
    std::string text;
    bool no_eol;
  };
  std::vector<OwnedLine> lines;  // redacted once, for every cell of the table
  for (std::size_t o = 0, next = 0; !stream.at_end(o); o = next) {
    const Line line = stream.redacted(o, &next);
    lines.push_back({std::string(line.text), line.no_eol});
  }
  const std::size_t rows = pattern.size() + 1;
  const std::size_t cols = n + 1;
  const auto line_at = [&](std::size_t o) { return Line{lines[o].text, lines[o].no_eol}; };
  const auto emit = [&](const std::string& text) {
    file += kIndent;
    file += text;
    file += '\n';
  };
  // best[p][o]: the most pattern lines kept aligning pattern[p..] with lines[o..].
  std::vector<std::uint32_t> best(rows * cols, 0);
  std::vector<char> matched(rows * cols, 0);
  const auto cell = [&](std::size_t p, std::size_t o) -> std::uint32_t& { return best[p * cols + o]; };
  for (std::size_t p = pattern.size(); p-- > 0;) {
    for (std::size_t o = n + 1; o-- > 0;) {
      // A cell can compare two long lines: the clock now and then.
      if (o % 64 == 0) stream.check_time();
      std::uint32_t value = cell(p + 1, o) + (pattern[p].any_lines ? 1 : 0);
      if (o < n) value = std::max(value, cell(p, o + 1));
      if (o < n && !pattern[p].any_lines && line_matches(pattern[p], line_at(o))) {
        matched[p * cols + o] = 1;
        value = std::max(value, cell(p + 1, o + 1) + 1);
      }
      cell(p, o) = value;
    }
  }
  std::size_t p = 0;
  std::size_t o = 0;
  while (p < pattern.size() || o < n) {
    if (p == pattern.size()) {
      emit(encode(line_at(o++)));
    } else if (pattern[p].any_lines) {
      // "..." stays, and takes every line it can take.
      if (o < n && cell(p, o) == cell(p, o + 1)) {
        ++o;
      } else {
        emit(std::string(kAnyLines));
        ++p;
      }
    } else if (o < n && matched[p * cols + o] && cell(p, o) == cell(p + 1, o + 1) + 1) {
      const PatternLine& kept = pattern[p];
      emit((kept.literal ? escape(kept.text) + std::string(kEsc) : kept.text) + (kept.no_eol ? std::string(kNoEol) : ""));
      ++p;
      ++o;
    } else if (cell(p, o) == cell(p + 1, o)) {
      ++p;  // a line the run no longer has
    } else {
      emit(encode(line_at(o++)));
    }
  }
}

// ---- JSON -------------------------------------------------------------

/// Whether the JSON text nests arrays and objects at most `limit` deep.
bool shallow_json(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

/// Whether `value` holds what a snapshot would read as a wildcard: a string
/// with "[..]", or a member "...". Such an answer is written as text, where
/// it is escaped, so that a tool can never write wildcards of its own.
bool has_wildcards(const Json& value) {
  if (value.is_string()) return value.get<std::string>().find(kAnyText) != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == kAnyLines || key.find(kAnyText) != std::string::npos || has_wildcards(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_wildcards(element)) return true;
    }
  }
  return false;
}

/// Standard output as the one JSON object or array it holds, if it does
/// (and nests it at most kMaxJsonDepth deep).
std::optional<Json> json_answer(std::string_view out, std::string* error = nullptr) {
  if (out.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(out)) {
    if (error) *error = "it is not UTF-8 text without a byte-order mark";
    return std::nullopt;
  }
  if (out.size() > kMaxJsonBytes) {
    if (error) *error = fmt::format("it is larger than {} MiB, the most read as JSON", kMaxJsonBytes >> 20);
    return std::nullopt;
  }
  if (!shallow_json(out, kMaxJsonDepth)) {
    if (error) *error = fmt::format("it nests deeper than {} levels", kMaxJsonDepth);
    return std::nullopt;
  }
  std::string why;
  std::optional<Json> value = read_json_strictly<Json>(out, &why);
  if (value && (value->is_object() || value->is_array())) return value;
  if (error) *error = value ? "it is not an object or an array" : why;
  return std::nullopt;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

/// Redacts `value` in place; false, with `*merged` the name, when two
/// members of one object would then have one name, and one would be lost.
bool redact_json(Json& value, const SnapshotRun& run, std::string* merged) {
  if (value.is_number_integer() && !run.pid.empty() && fmt::format("{}", value.get<std::int64_t>()) == run.pid) {
    value = "[PID]";
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    redact(text, run);
    value = text;
  } else if (value.is_object()) {
    // Names too: a member may be named by a path or a pid.
    Json redacted = Json::object();
    for (auto& [key, member] : value.items()) {
      std::string name = key;
      redact(name, run);
      if (!redact_json(member, run, merged)) return false;
      if (redacted.contains(name)) {
        *merged = name;
        return false;
      }
      redacted[name] = std::move(member);
    }
    value = std::move(redacted);
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (!redact_json(element, run, merged)) return false;
    }
  }
  return true;
}

/// The answer in `out`, redacted, if it is one JSON value that stays one
/// with redactions; `*error` says why not otherwise.
std::optional<Json> redacted_answer(std::string_view out, const SnapshotRun& run, std::string* error = nullptr) {
  std::optional<Json> answer = json_answer(out, error);
  check_time(run);
  std::string merged;
  if (answer && !redact_json(*answer, run, &merged)) {
    if (error) *error = fmt::format("two members of one object are both named {} once redacted", dump(merged));
    return std::nullopt;
  }
  return answer;
}


std::string member_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string shown_path(const std::string& path) { return path.empty() ? "the whole answer" : path; }

/// Each difference between `value` and the snapshot's `pattern`, by path.
void json_differences(const Json& pattern, const Json& value, const std::string& path, std::vector<std::string>& out) {
  if (pattern.is_string() && pattern.get<std::string>() == kAnyText) return;
  if (pattern.is_string() && value.is_string() &&
      pattern.get<std::string>().find(kAnyText) != std::string::npos) {
    if (!text_matches(pattern.get<std::string>(), value.get<std::string>())) {
      out.push_back(fmt::format("{}: {}, the snapshot has {}", shown_path(path), dump(value), dump(pattern)));
    }
    return;
  }
  if (pattern.is_object() && value.is_object()) {
    for (const auto& [key, expected] : pattern.items()) {
      if (key == kAnyLines) continue;
      const auto found = value.find(key);
      if (found == value.end()) {
        out.push_back(fmt::format("{}: missing, the snapshot has {}", member_path(path, key), dump(expected)));
      } else {
        json_differences(expected, *found, member_path(path, key), out);
      }
    }
    if (pattern.contains(std::string(kAnyLines))) return;
    for (const auto& [key, observed] : value.items()) {
      if (!pattern.contains(key)) {
        out.push_back(fmt::format("{}: {}, not in the snapshot", member_path(path, key), dump(observed)));
      }
    }
    return;
  }
  if (pattern.is_array() && value.is_array()) {
    if (pattern.size() != value.size()) {
      out.push_back(fmt::format("{}: {} elements, the snapshot has {}", shown_path(path), value.size(), pattern.size()));
    }
    for (std::size_t i = 0; i < std::min(pattern.size(), value.size()); ++i) {
      json_differences(pattern[i], value[i], fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  if (pattern != value) out.push_back(fmt::format("{}: {}, the snapshot has {}", shown_path(path), dump(value), dump(pattern)));
}

/// `value` as an update writes it: the snapshot's wildcards kept where
/// they still match.
Json merge_json(const Json& pattern, const Json& value) {
  if (pattern.is_string() && pattern.get<std::string>() == kAnyText) return pattern;
  if (pattern.is_string() && value.is_string() && pattern.get<std::string>().find(kAnyText) != std::string::npos &&
      text_matches(pattern.get<std::string>(), value.get<std::string>())) {
    return pattern;
  }
  if (pattern.is_object() && value.is_object()) {
    Json merged = Json::object();
    const bool open = pattern.contains(std::string(kAnyLines));
    for (const auto& [key, observed] : value.items()) {
      const auto found = pattern.find(key);
      if (found != pattern.end()) {
        merged[key] = merge_json(*found, observed);
      } else if (!open) {
        merged[key] = observed;
      }
    }
    if (open) merged[std::string(kAnyLines)] = pattern[std::string(kAnyLines)];
    return merged;
  }
  if (pattern.is_array() && value.is_array() && pattern.size() == value.size()) {
    Json merged = Json::array();
    for (std::size_t i = 0; i < value.size(); ++i) merged.push_back(merge_json(pattern[i], value[i]));
    return merged;
  }
  return value;
}

void append_json(std::string& file, const Json& value) {
  file += "--- stdout (json)\n";
  const std::string pretty = value.dump(2, ' ', false, Json::error_handler_t::replace);
  for (std::size_t at = 0; at <= pretty.size();) {
    const std::size_t end = std::min(pretty.find('\n', at), pretty.size());
    file += fmt::format("{}{}\n", kIndent, std::string_view(pretty).substr(at, end - at));
    at = end + 1;
  }
}

// ---- the file ---------------------------------------------------------


std::string head(const SnapshotRun& run) {
  std::string command = run.command;
  redact(command, run);
  return fmt::format("command: {}\nexit code: {}\n", command, run.exit_code);
}

PatternLine parse_line(std::string_view text, std::size_t line_number) {
  PatternLine line;
  if (text.ends_with(kNoEol)) {
    line.no_eol = true;
    text.remove_suffix(kNoEol.size());
  }
  if (text.ends_with(kEsc)) {
    line.literal = true;
    line.text = unescape(text.substr(0, text.size() - kEsc.size()), line_number);
    return line;
  }
  line.any_lines = text == kAnyLines && !line.no_eol;
  line.text = std::string(text);
  return line;
}

SnapshotFile parse_snapshot(std::string_view file) {
  SnapshotFile parsed;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = std::min(file.find('\n', at), file.size());
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  std::size_t i = 0;
  if (i < lines.size() && lines[i].starts_with("command:")) ++i;
  std::string error;
  if (i >= lines.size() || !lines[i].starts_with("exit code: ")) {
    throw std::invalid_argument(fmt::format("line {}: \"exit code: <number>\" expected", i + 1));
  }
  const std::optional<std::int32_t> code = parse_i32(lines[i].substr(11), &error);
  if (!code) throw std::invalid_argument(fmt::format("line {}: {}", i + 1, error));
  parsed.exit_code = *code;
  ++i;
  Section* section = nullptr;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line == "--- stdout" || line == "--- stdout (json)") {
      if (section != nullptr) throw std::invalid_argument(fmt::format("line {}: stdout must come first", i + 1));
      section = &parsed.out;
      section->json = line.ends_with("(json)");
    } else if (line == "--- stderr") {
      if (section != &parsed.out) throw std::invalid_argument(fmt::format("line {}: stderr must follow stdout", i + 1));
      section = &parsed.err;
    } else if (section == nullptr) {
      throw std::invalid_argument(fmt::format("line {}: \"--- stdout\" expected", i + 1));
    } else if (!line.empty() && !line.starts_with(kIndent)) {
      throw std::invalid_argument(fmt::format("line {}: a stream's lines are indented by two spaces", i + 1));
    } else if (section->json) {
      section->json_text += std::string(line.substr(std::min(line.size(), kIndent.size()))) + "\n";
    } else {
      section->lines.push_back(parse_line(line.substr(std::min(line.size(), kIndent.size())), i + 1));
    }
  }
  if (section != &parsed.err) throw std::invalid_argument("\"--- stdout\" and \"--- stderr\" expected");
  return parsed;
}

}  // namespace

std::string snapshot_name(std::string_view case_name) {
  constexpr std::string_view kPrefix = "golden_";
  return std::string(case_name.starts_with(kPrefix) ? case_name.substr(kPrefix.size()) : case_name);
}

std::string render_snapshot(const SnapshotRun& run) {
  check_time(run);
  std::string file = head(run);
  std::optional<Json> answer = redacted_answer(run.out, run);
  if (answer && !has_wildcards(*answer)) {
    append_json(file, *answer);
  } else {
    Stream out(run.out, run);
    file += "--- stdout\n";
    append_encoded(file, out);
  }
  Stream err(run.err, run);
  file += "--- stderr\n";
  append_encoded(file, err);
  return file;
}

SnapshotComparison compare_snapshot(std::string_view snapshot, const SnapshotRun& run, bool always_update) {
  check_time(run);
  const SnapshotFile file = parse_snapshot(snapshot);
  SnapshotComparison result;
  Stream out(run.out, run);
  Stream err(run.err, run);
  std::optional<Json> pattern;
  std::optional<Json> answer;
  if (file.out.json) {
    if (!shallow_json(file.out.json_text, kMaxJsonDepth)) {
      throw std::invalid_argument(fmt::format("its stdout section nests deeper than {} levels", kMaxJsonDepth));
    }
    std::string error;
    pattern = read_json_strictly<Json>(file.out.json_text, &error);
    if (!pattern) throw std::invalid_argument(fmt::format("its stdout section is not JSON: {}", error));
    answer = redacted_answer(run.out, run, &error);
    if (answer) {
      std::vector<std::string> differences;
      json_differences(*pattern, *answer, "", differences);
      for (const std::string& difference : differences) result.json_differences += "  " + difference + "\n";
    } else {
      result.json_differences = fmt::format("  the tool's standard output is not one JSON value: {}\n", error);
    }
  }
  // Each stream is matched first; the text an update would write is made
  // only when it is needed.
  result.matches = file.exit_code == run.exit_code &&
                   (file.out.json ? result.json_differences.empty() : lines_match(file.out.lines, out)) &&
                   lines_match(file.err.lines, err);
  if (result.matches && !always_update) return result;
  // Shown as a diff only up to a size a diff can show; the saved output
  // holds the rest.
  if (!always_update && run.out.size() + run.err.size() > kMaxMergeBytes) return result;
  result.updated = head(run);
  if (answer && !has_wildcards(*answer)) {
    append_json(result.updated, merge_json(*pattern, *answer));
  } else if (file.out.json) {
    result.updated += "--- stdout\n";
    append_encoded(result.updated, out);
  } else {
    result.updated += "--- stdout\n";
    append_merged(result.updated, file.out.lines, out);
  }
  result.updated += "--- stderr\n";
  append_merged(result.updated, file.err.lines, err);
  return result;
}

}  // namespace live

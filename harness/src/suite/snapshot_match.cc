#include "suite/snapshot_match.h"

#include <cstdint>
#include <optional>

#include "suite/alignment.h"

namespace live::snap {
namespace {

/// Above this many cells of the alignment table, an update writes the run
/// as it is instead of keeping the old file's wildcards.
constexpr std::size_t kMaxAlignment = std::size_t{1} << 22;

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

/// Whether the line at `offset` matches `pattern`; `*next` is the offset
/// after it. A line of "[..]" alone takes any line: its text, which may be
/// a whole stream, is not even searched for what a redaction would replace.
bool line_matches(const PatternLine& pattern, Stream& stream, std::size_t offset, std::size_t* next) {
  if (!pattern.literal && pattern.text == kAnyText) return pattern.no_eol == stream.raw(offset, next).no_eol;
  return line_matches(pattern, stream.redacted(offset, next));
}

}  // namespace

bool line_matches(const PatternLine& pattern, const Line& line) {
  if (pattern.no_eol != line.no_eol) return false;
  return pattern.literal ? pattern.text == line.text : text_matches(pattern.text, line.text);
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
  const auto line_at = [&](std::size_t o) { return Line{lines[o].text, lines[o].no_eol}; };
  const auto matches = [&](std::size_t p, std::size_t o) {
    return !pattern[p].any_lines && line_matches(pattern[p], line_at(o));
  };
  // best(p, o): the most pattern lines kept aligning pattern[p..] with
  // lines[o..]; a "..." counts as kept however many lines it takes.
  const LineAlignment table(
      pattern.size(), n, matches, [&](std::size_t p) -> std::uint32_t { return pattern[p].any_lines ? 1 : 0; },
      [&] { stream.check_time(); });
  std::size_t p = 0;
  std::size_t o = 0;
  while (p < pattern.size() || o < n) {
    if (p == pattern.size()) {
      append_line(file, encode(line_at(o++)));
    } else if (pattern[p].any_lines) {
      // "..." stays, and takes every line it can take.
      if (o < n && table.best(p, o) == table.best(p, o + 1)) {
        ++o;
      } else {
        append_line(file, kAnyLines);
        ++p;
      }
    } else if (o < n && table.best(p, o) == table.best(p + 1, o + 1) + 1 && matches(p, o)) {
      append_line(file, encode(pattern[p]));
      ++p;
      ++o;
    } else if (table.best(p, o) == table.best(p + 1, o)) {
      ++p;  // a line the run no longer has
    } else {
      append_line(file, encode(line_at(o++)));
    }
  }
}

}  // namespace live::snap

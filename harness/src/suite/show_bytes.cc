/*
 * Makes raw bytes readable in messages. show_bytes walks its input one UTF-8 character at a time
 * and either copies the character or writes an escape for it, while shorten cuts the middle out of
 * a long text. excerpt_bytes chains the two, cutting first so that the later steps work on a
 * bounded piece.
 */
#include "suite/show_bytes.h"

#include <cstdint>

#include <fmt/format.h>

#include "live/text.h"
#include "system/utf8.h"

namespace live {
namespace {

/// C1 controls and the bidirectional controls: well-formed, but a terminal
/// acts on them.
bool acts_on_terminal(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

/// C1 controls, the byte-order mark, zero-width characters and spaces other
/// than U+0020: well-formed, but they would not show, or pass for a space.
bool invisible(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xFEFF || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000;
}

}  // namespace

std::string show_bytes(std::string_view bytes, ShowStyle style) {
  const bool quoted = style == ShowStyle::kQuoted;
  std::string out = quoted ? "\"" : "";
  out.reserve(bytes.size() + out.size() + 1);
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    std::size_t n = utf8_char_length(bytes);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", c);  // not UTF-8
      // A byte that starts no well-formed character is consumed alone, so the loop moves on and
      // the next byte can still start one.
      n = 1;
    } else if (n == 1 && c == '\r') {
      out += "\\r";
    } else if (n == 1 && quoted && (c == '\n' || c == '\t' || c == '\\' || c == '"')) {
      out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : "\\\"";
    } else if (n == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)) {
      out += fmt::format("\\x{:02X}", c);
    } else if (n > 1 && (quoted ? invisible : acts_on_terminal)(utf8_code_point(bytes.substr(0, n)))) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(utf8_code_point(bytes.substr(0, n))));
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  if (quoted) out += '"';
  return out;
}

std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The head moves back and the tail forward past continuation bytes, so together they never
  // exceed `limit`: 25 ASCII bytes with a limit of 10 keep 5 at each end and report 15 elided.
  std::size_t head = limit / 2;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - limit / 2;
  while (tail < text.size() && continuation(tail)) ++tail;
  return fmt::format("{}\n\u2026 {} bytes elided \u2026\n{}", text.substr(0, head), tail - head, text.substr(tail));
}

std::string excerpt_bytes(std::string_view bytes) {
  return show_bytes(decode_utf8_lossy(shorten(bytes, kQuoteLimit)), ShowStyle::kTerminalSafe);
}

}  // namespace live

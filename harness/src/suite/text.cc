/*
 * Prepares captured bytes for searching and for display in messages. LossyText repairs invalid
 * UTF-8 on first need and keeps the result, while the free functions shorten text and escape what
 * would act on a terminal. Both quoting helpers cut first, so the later passes handle only what is
 * shown.
 */
#include "live/text.h"

#include <ostream>

#include <fmt/format.h>

#include "suite/quote.h"
#include "system/utf8.h"

namespace live {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string_view LossyText::view() const {
  if (!checked_) {
    if (!is_valid_utf8(bytes_)) repaired_ = decode_utf8_lossy(bytes_);
    checked_ = true;
  }
  return repaired_ ? std::string_view(*repaired_) : bytes_;
}

bool LossyText::is_view() const {
  view();
  return !repaired_;
}

bool LossyText::contains(std::string_view marker) const {
  // Repair changes only invalid sequences, so a valid marker without U+FFFD gets the same answer
  // from the raw bytes, without decoding.
  const bool plain = is_valid_utf8(marker) && !live::contains(marker, kReplacement);
  return live::contains(plain ? bytes_ : view(), marker);
}

std::ostream& operator<<(std::ostream& out, const LossyText& text) { return out << text.view(); }

std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The cuts move outwards off continuation bytes, so no valid character is split. With limit 10,
  // 30 ASCII bytes keep 5 at each end and report 20 elided; the note comes on top of the limit.
  std::size_t head = limit / 2;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - limit / 2;
  while (tail < text.size() && continuation(tail)) ++tail;
  return fmt::format("{}\n\u2026 {} bytes elided \u2026\n{}", text.substr(0, head), tail - head, text.substr(tail));
}

std::string printable(std::string_view text) {
  const auto acts = [](char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
  };
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t n = utf8_char_length(text);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", c);  // not UTF-8
      // Skips just the bad byte, so reading resumes at the next one.
      n = 1;
    } else if (n == 1 && c == '\r') {
      out += "\\r";
    } else if (n == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)) {
      out += fmt::format("\\x{:02X}", c);
    } else if (n > 1 && acts(utf8_code_point(text.substr(0, n)))) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<uint32_t>(utf8_code_point(text.substr(0, n))));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string excerpt(std::string_view text, std::size_t limit) { return printable(shorten(text, limit)); }

// Decoding before printable turns invalid bytes into U+FFFD, where excerpt shows them as \xHH.
std::string quote_bytes(std::string_view bytes) { return printable(decode_utf8_lossy(shorten(bytes, kQuoteLimit))); }

}  // namespace live

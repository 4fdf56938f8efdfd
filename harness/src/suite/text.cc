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
  const bool plain = is_valid_utf8(marker) && !live::contains(marker, kReplacement);
  return live::contains(plain ? bytes_ : view(), marker);
}

std::ostream& operator<<(std::ostream& out, const LossyText& text) { return out << text.view(); }

std::string quote_bytes(std::string_view bytes) { return decode_utf8_lossy(excerpt(bytes)); }

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t head = limit / 2;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - limit / 2;
  while (tail < text.size() && continuation(tail)) ++tail;
  return fmt::format("{}\n\u2026 {} bytes elided \u2026\n{}", text.substr(0, head), tail - head, text.substr(tail));
}

}  // namespace live

/*
 * Offers raw bytes as valid UTF-8, repaired at the first request and kept, with the original bytes
 * viewed directly when they need no repair.
 */
#include "live/text.h"

#include <ostream>

#include "suite/show_bytes.h"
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
  // Repair matters only to a marker that holds U+FFFD, which it may have put there, or that is not
  // valid UTF-8 itself.
  const bool plain = is_valid_utf8(marker) && !live::contains(marker, kReplacement);
  return live::contains(plain ? bytes_ : view(), marker);
}

std::ostream& operator<<(std::ostream& out, const LossyText& text) { return out << text.view(); }

std::string excerpt(std::string_view text, std::size_t limit) {
  return show_bytes(shorten(text, limit), ShowStyle::kTerminalSafe);
}

}  // namespace live

// What the tool printed, read as text, and how much of it a message quotes.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace live {

/// Text read from bytes that are almost always UTF-8 already: a view of those
/// very bytes when they are well-formed, so that a captured stream of any
/// size is read as text without a copy; a decoded copy (decode_utf8_lossy)
/// only when something needed repair. The bytes are checked on first use of
/// the text, and a marker search needs no check at all (see contains). The
/// bytes must outlive it. Used by one thread at a time.
class LossyText {
 public:
  explicit LossyText(std::string_view bytes) : bytes_(bytes) {}

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it is
  /// The bytes the text was read from.
  std::string_view bytes() const { return bytes_; }
  /// Whether the text is the bytes it was made from, not a copy.
  bool is_view() const;

  /// Whether the text holds `marker`. A well-formed marker without U+FFFD is
  /// searched in the bytes themselves: repair replaces only ill-formed parts,
  /// which never take in a well-formed character nor stand inside one, so the
  /// marker is in the text exactly when it is in the bytes.
  bool contains(std::string_view marker) const;

  friend bool operator==(const LossyText& text, std::string_view other) { return text.view() == other; }
  friend std::ostream& operator<<(std::ostream& out, const LossyText& text);

 private:
  std::string_view bytes_;
  mutable bool checked_ = false;
  mutable std::optional<std::string> repaired_;
};

/// How much of a long stream a failure message quotes.
inline constexpr std::size_t kQuoteLimit = 4096;

/// `text` whole when it is at most `limit` bytes long; otherwise its head
/// and tail, cut at character boundaries, with "… N bytes elided …" between.
/// What would act on a terminal (escape sequences, carriage returns, other
/// control characters) is made visible ("\x1B", "\r").
std::string excerpt(std::string_view text, std::size_t limit = kQuoteLimit);

}  // namespace live

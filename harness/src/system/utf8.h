// Text helpers for reading what the tool printed and what the golden files hold.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace live {

/// Decodes `bytes` as UTF-8, replacing every maximal ill-formed subpart with
/// one U+FFFD (the Unicode Standard's recommended practice). Valid text passes
/// through unchanged; nothing is trimmed.
std::string decode_utf8_lossy(std::string_view bytes);

/// UTF-16 as WTF-8: UTF-8, except that a lone surrogate is kept, encoded as
/// UTF-8 would encode its number, so that it converts back unchanged (a
/// Windows name or value need not be valid UTF-16).
std::string wtf8_from_utf16(std::u16string_view text);

/// WTF-8 (and so UTF-8) as UTF-16, lone surrogates included; a byte that is
/// not part of a well-formed sequence becomes U+FFFD.
std::u16string utf16_from_wtf8(std::string_view text);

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

/// Whether `text` holds `marker`: an exact, case-sensitive substring search
/// that stays fast on streams of hundreds of MiB.
bool contains(std::string_view text, std::string_view marker);

/// Length of the longest well-formed UTF-8 prefix of `bytes`. ASCII, the
/// common case, is checked a word at a time.
std::size_t valid_utf8_prefix(std::string_view bytes);

/// Length of the well-formed UTF-8 character at the start of `bytes`, or 0
/// when it starts with an ill-formed sequence (or is empty).
std::size_t utf8_char_length(std::string_view bytes);

/// The code point of `ch`, one well-formed UTF-8 character.
char32_t utf8_code_point(std::string_view ch);

/// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// `text` (valid UTF-8) without leading and trailing characters that have the
/// Unicode White_Space property. U+FEFF is not white space.
std::string_view trim_unicode_white_space(std::string_view text);

/// How much of a long stream a failure message quotes.
inline constexpr std::size_t kQuoteLimit = 4096;

/// `text` whole when it is at most `limit` bytes long; otherwise its head
/// and tail, cut at character boundaries, with "… N bytes elided …" between.
std::string excerpt(std::string_view text, std::size_t limit = kQuoteLimit);

/// Captured bytes as a failure message quotes them: excerpt() first, then
/// decoded, so that a stream of any size is never decoded whole.
std::string quote_bytes(std::string_view bytes);

/// Parses an optional '+' or '-' followed by one or more ASCII digits, and
/// nothing else, as a signed 32-bit integer. Returns nullopt with `error` set
/// to a description otherwise.
std::optional<int32_t> parse_i32(std::string_view text, std::string* error = nullptr);

}  // namespace live

// UTF-8, UTF-16 and the text helpers built on them: decoding what a tool
// printed, converting at the Windows API, trimming and parsing.
#pragma once

#include <cstdint>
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

/// Parses an optional '+' or '-' followed by one or more ASCII digits, and
/// nothing else, as a signed 32-bit integer. Returns nullopt with `error` set
/// to a description otherwise.
std::optional<int32_t> parse_i32(std::string_view text, std::string* error = nullptr);

}  // namespace live

#include "system/utf8.h"

#include <string.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>

namespace live {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the well-formed sequence at the start of `s`, or, when it is
/// ill-formed, 0 with `subpart` set to the length of its maximal subpart
/// (at least 1). The bounds of the second byte follow Table 3-7 of the
/// Unicode Standard, which rules out overlongs, surrogates and values above
/// U+10FFFF.
std::size_t valid_prefix(std::string_view s, std::size_t& subpart) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      subpart = i;
      return 0;
    }
    const unsigned char c = b(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      subpart = i;
      return 0;
    }
  }
  return need + 1;
}

/// Decodes the code point of a well-formed sequence of length `n`.
char32_t code_point(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> kWhite = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kWhite) {
    if (w == c) return true;
  }
  return false;
}

}  // namespace

std::size_t utf8_char_length(std::string_view bytes) {
  std::size_t subpart = 0;
  return bytes.empty() ? 0 : valid_prefix(bytes, subpart);
}

char32_t utf8_code_point(std::string_view ch) { return code_point(ch, ch.size()); }

std::size_t valid_utf8_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Two words per step: memcpy compiles to plain loads, and ASCII never
    // needs more than a look at its high bits.
    while (i + 16 <= size) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, data + i + 8, 8);
      if (((a | b) & kHighBits) != 0) break;
      i += 16;
    }
    if (i >= size) break;
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t n = valid_prefix(bytes.substr(i), subpart);
    if (n == 0) return i;
    i += n;
  }
  return size;
}

bool contains(std::string_view text, std::string_view marker) {
  // A skipping search: string_view::find stops at every occurrence of the
  // marker's first byte.
  const std::boyer_moore_horspool_searcher searcher(marker.begin(), marker.end());
  const auto search = [&](std::string_view part) {
    return std::search(part.begin(), part.end(), searcher) != part.end();
  };
  if (marker.empty()) return true;
  // Tools end with the message a case looks for, so a long stream is searched
  // at its end first and read whole only when the marker is not there.
  constexpr std::size_t kTail = 64 * 1024;
  if (text.size() > 2 * kTail && search(text.substr(text.size() - kTail))) return true;
  return search(text);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);  // room for one repair without growing
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    std::size_t subpart = 0;
    valid_prefix(bytes, subpart);
    out.append(kReplacement);
    bytes.remove_prefix(subpart);
  }
  return out;
}

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t length = b < 0x80             ? 1
                               : (b & 0xE0) == 0xC0 ? 2
                               : (b & 0xF0) == 0xE0 ? 3
                               : (b & 0xF8) == 0xF0 ? 4
                                                    : 0;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms and numbers past Unicode are not well-formed; surrogates are kept.
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kLeast[length] || c > 0x10FFFF) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += length;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string_view trim_unicode_white_space(std::string_view text) {
  // Forward: strip whole characters while they are white space.
  std::size_t subpart = 0;
  while (!text.empty()) {
    std::size_t n = valid_prefix(text, subpart);
    if (n == 0 || !is_white_space(code_point(text, n))) break;
    text.remove_prefix(n);
  }
  // Backward: find the start of the last character by skipping continuation
  // bytes, then test it.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    std::size_t n = valid_prefix(last, subpart);
    if (n != last.size() || !is_white_space(code_point(last, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<int32_t> parse_i32(std::string_view text, std::string* error) {
  const auto failed = [&](const char* why) -> std::optional<int32_t> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (text.empty()) return failed("cannot parse an integer from empty text");
  if (digits.empty()) return failed("no digits after the sign");
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return failed("invalid digit in text");
  // from_chars takes a '-' but not a '+'.
  std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return failed(number.starts_with('-') ? "number too small for a signed 32-bit integer"
                                          : "number too large for a signed 32-bit integer");
  }
  return value;
}

}  // namespace live

/*
 * Table-driven checks of the text helpers: lossy UTF-8 decoding, substring search, trimming,
 * integer parsing, excerpts, and UTF-16 conversion. The decoder is tested first against literal
 * bytes and then serves as the yardstick for others: is_valid_utf8 and LossyText must agree with
 * what decode_utf8_lossy gives for the same input. Rows run under a SCOPED_TRACE with non-fatal
 * expectations, so a failing row names itself and the rows after it still run. The tests share
 * constants but no mutable state, so they may run in any order.
 */
#include "live/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "system/utf8.h"

namespace live {
namespace {

using namespace std::string_view_literals;

// U+FFFD in UTF-8. It is three bytes long, so a repaired text can be longer than its source: a
// lone 0xFF grows from one byte to three.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// A cut-off prefix of a well-formed sequence is replaced as one unit, while a byte that can
// neither start nor continue one is replaced alone. So E2 82 before "A" gives one U+FFFD, but E0
// 80 AF gives three, because 80 may not follow E0.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string expected;
  };
  // Long ASCII runs take the word-at-a-time path; what ends them must still be seen.
  const std::string run15(15, 'a');
  // Lengths 15, 16 and 33 end one byte before, exactly on and one byte after a multiple of 16, so
  // the bad byte lands on either side of a word's edge for words of 2, 4, 8 or 16 bytes.
  const std::string run16(16, 'a');
  const std::string run33(33, 'a');
  const std::string bad_after_15 = run15 + "\xFF" + run16;
  const std::string bad_after_16 = run16 + "\xFF" + run16;
  const std::string bad_after_33 = run33 + "\xC3";
  // The three bytes of this character sit at offsets 15, 16 and 17: the lead byte ends one 16-byte
  // block and its continuation bytes open the next.
  const std::string char_across_words = run15 + "\xE2\x82\xAC" + run16;
  // clang-format off
  const Case cases[] = {
      {"empty", "", ""},
      {"bad byte after 15 ASCII", bad_after_15, run15 + fffd(1) + run16},
      {"bad byte after 16 ASCII", bad_after_16, run16 + fffd(1) + run16},
      {"truncated after 33 ASCII", bad_after_33, run33 + fffd(1)},
      {"character across a word boundary", char_across_words, char_across_words},
      {"ascii", "abc\n", "abc\n"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone 0xFF", "abc\xFF" "def", "abc" + fffd(1) + "def"},
      {"lone continuation bytes", "\x80\xBF", fffd(2)},
      {"truncated two-byte at end", "a\xC3", "a" + fffd(1)},
      {"truncated three-byte", "\xE2\x82" "A", fffd(1) + "A"},
      {"truncated four-byte", "\xF0\x9F\x98" "A", fffd(1) + "A"},
      {"truncated then valid lead", "\xE2\x82\xC3\xA9", fffd(1) + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", fffd(2)},
      {"overlong three-byte", "\xE0\x80\xAF", fffd(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", fffd(4)},
      {"surrogate", "\xED\xA0\x80", fffd(3)},
      {"last valid before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lead byte 0xF5", "\xF5\x80", fffd(2)},
      // The Unicode Standard's own example for substituting maximal subparts.
      {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
    // A repair always alters the bytes, since an ill-formed sequence never equals the U+FFFD put
    // in its place. Text is therefore valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), decode_utf8_lossy(c.bytes) == c.bytes);
  }
}

TEST(Contains, FindsMarkersAnywhereInLongText) {
  std::string text(300 * 1024, 'x');
  // The fifth offset puts the marker across the point 64 KiB before the end, three bytes before it
  // and two after, so a search that works in blocks must not lose a match that spans two. The last
  // offset ends the marker on the text's final byte.
  for (const std::size_t at : {std::size_t{0}, std::size_t{100}, text.size() / 2, text.size() - 70 * 1024,
                               text.size() - 64 * 1024 - 3, text.size() - 5}) {
    SCOPED_TRACE(at);
    std::string with = text;
    // Five bytes replace five, so the length stays the same and the offsets computed from `text`
    // hold for `with`.
    with.replace(at, 5, "MARK!");
    EXPECT_TRUE(contains(with, "MARK!"));
  }
  EXPECT_FALSE(contains(text, "MARK!"));
  // An empty marker counts as found, as it does for std::string::find.
  EXPECT_TRUE(contains(text, ""));
}

TEST(LossyText, ViewsWellFormedBytesAndCopiesOnlyToRepair) {
  const std::string valid = std::string(100, 'x') + "\xC3\xA9";
  const LossyText as_is(valid);
  EXPECT_TRUE(as_is.is_view());
  // The same address, not merely equal bytes, shows that nothing was copied. A LossyText over
  // valid bytes therefore depends on its source staying alive and unmoved.
  EXPECT_EQ(as_is.view().data(), valid.data());
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one escape, not as 0xFF and the letter b.
  const std::string broken =
      "a\xFF"
      "b";
  const LossyText repaired(broken);
  EXPECT_FALSE(repaired.is_view());
  EXPECT_EQ(repaired,
            "a\xEF\xBF\xBD"
            "b");

  // A marker is in the text exactly when a decoded search would find it.
  const std::string bytes = "ok \xE2\x82 caf\xC3\xA9\xC3 \xE0\xC3\xA9!";
  const LossyText text(bytes);
  // Two of these markers tell a decoded search from a raw one. "ok \xE2\x82" is in the raw bytes
  // but is repaired away, so it must not be found; U+FFFD is absent from the raw bytes but appears
  // once they are decoded, so it must be.
  for (const std::string marker : {"ok ", "caf\xC3\xA9", "\xC3\xA9!", "ok \xE2\x82", "\xEF\xBF\xBD", " caf", "fe"}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(text.contains(marker), decode_utf8_lossy(bytes).find(marker) != std::string::npos);
  }
}

TEST(TrimUnicodeWhiteSpace, StripsWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\r\n\r\n{}\n", "{}"},
      {"\xC2\xA0" "2" "\xE3\x80\x80", "2"},            // no-break space, ideographic space
      {"\xC2\x85" "x" "\xE2\x80\xA8", "x"},            // next line, line separator
      {"a \xE2\x80\x89 b", "a \xE2\x80\x89 b"},        // inner white space stays
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},            // a byte-order mark is not white space
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},              // nor is a zero-width space
  };
  // clang-format on
  for (const Case& c : cases) {
    // PrintToString quotes and escapes the text, so a row made of control characters stays
    // readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_unicode_white_space(c.text), c.expected);
  }
}

// A sign and leading zeros are accepted; white space, a second sign, a base prefix and a fraction
// are not. The range is tested at both ends and one past each, and the twenty-digit row would
// overflow even 64 bits.
TEST(ParseI32, AcceptsOnlyStrictDecimal) {
  struct Case {
    std::string_view text;
    std::optional<int32_t> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"0", 0},          {"2", 2},
      {"+1", 1},         {"-1", -1},
      {"007", 7},        {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"", std::nullopt},           {"+", std::nullopt},
      {"-", std::nullopt},          {"+-1", std::nullopt},
      {"0x1", std::nullopt},        {"1.0", std::nullopt},
      {" 1", std::nullopt},         {"1 ", std::nullopt},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    // Fresh for each row, so that a message left by an earlier failure cannot pass for this row's.
    // A message must be set exactly when no value is returned.
    std::string error;
    EXPECT_EQ(parse_i32(c.text, &error), c.expected);
    EXPECT_EQ(error.empty(), c.expected.has_value()) << error;
  }
}

TEST(Excerpt, KeepsShortTextAndCutsLongTextAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  EXPECT_EQ(excerpt("", 8), "");
  EXPECT_EQ(excerpt("abcdefgh", 8), "abcdefgh");
  // At nine bytes the text is one over the limit, so half the limit, four bytes, is kept at each
  // end and 9 - 8 = 1 is elided. The notice itself does not count against the limit.
  EXPECT_EQ(excerpt("abcdefghi", 8), "abcd\n\u2026 1 bytes elided \u2026\nfghi");
  // Cuts never split a character: the head stops before one, the tail starts after.
  const std::string text = "ab" + euro + "cdefgh" + euro + "ij";  // 16 bytes; naive cuts at 3 and 13
  // Half of 6 is 3. Offset 3 falls inside the first euro sign (bytes 2 to 4), so the head ends at
  // 2; offset 13 falls inside the second (bytes 11 to 13), so the tail starts at 14. That elides
  // 14 - 2 = 12 bytes.
  EXPECT_EQ(excerpt(text, 6), "ab\n\u2026 12 bytes elided \u2026\nij");
  EXPECT_TRUE(is_valid_utf8(excerpt(std::string(5000, 'a') + euro + std::string(5000, 'b'), kQuoteLimit)));
}

// Quoted text never acts on the terminal: what would is shown instead.
TEST(Excerpt, MakesWhatWouldActOnATerminalVisible) {
  struct Case {
    const char* name;
    // An owning string with its own length, because one row contains a NUL, which would end a
    // plain literal early.
    std::string text;
    std::string shown;
  };
  // clang-format off
  const Case cases[] = {
      {"line feeds and tabs stay", "a\n\tb", "a\n\tb"},
      {"an escape sequence that clears the screen", "\x1B[2J", "\\x1B[2J"},
      {"a carriage return that would overwrite the line", "fail\r[       OK ]", "fail\\r[       OK ]"},
      {"bell, backspace, NUL and DEL", std::string("\a\b\0\x7F", 4), "\\x07\\x08\\x00\\x7F"},
      {"a C1 control, encoded", "\xC2\x9B" "31m", "\\u{009B}31m"},
      {"a lone C1 byte, not UTF-8", "\x9B" "31m", "\\x9B31m"},
      {"a right-to-left override", "abc\xE2\x80\xAE" "def", "abc\\u{202E}def"},
      {"other characters stay", "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD", "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.text), c.shown);
  }
}

}  // namespace
}  // namespace live

// Windows names and values are UTF-16 that need not be valid: each converts
// to UTF-8 text and back unchanged, lone surrogates included.
TEST(Wtf8, RoundTripsUtf16EvenWhenIllFormed) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  };
  // clang-format off
  const Case cases[] = {
      {"ASCII", u"vek.exe", "vek.exe"},
      {"two and three bytes", u"caf\u00e9 \u65e5\u672c", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"a pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"a lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xed\xa0\x80" "b"},
      {"a lone low surrogate at the end", std::u16string{u'a', char16_t(0xDC01)}, "a\xed\xb0\x81"},
      {"empty", u"", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lone surrogate is encoded like any other three-byte value, 0xD800 becoming ED A0 80.
    // Strict UTF-8 forbids that form, and decode_utf8_lossy would replace it.
    EXPECT_EQ(live::wtf8_from_utf16(c.utf16), c.utf8);
    EXPECT_TRUE(live::utf16_from_wtf8(c.utf8) == c.utf16);
  }
  // Bytes that are not well-formed become U+FFFD, one per byte.
  EXPECT_TRUE(live::utf16_from_wtf8("a\xff\xc3") == u"a\uFFFD\uFFFD");
  // Read naively, C0 AF yields 0x2F, a slash. It is refused because a value that fits in one byte
  // may not be spelled in two.
  EXPECT_TRUE(live::utf16_from_wtf8("\xc0\xaf") == u"\uFFFD\uFFFD");  // overlong
}

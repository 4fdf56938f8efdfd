/*
 * Pins the exact text shown when a tool's output differs from what was expected. show_bytes makes
 * bytes visible, bytes_diff locates the first difference, unified_diff lists changed lines, and
 * check_bytes_eq throws CaseFailure on unequal bytes. Reports are compared as whole strings, so a
 * change of wording, spacing or escapes has to be made here too.
 */
#include "suite/bytes_diff.h"

#include <gtest/gtest.h>

#include <string>

#include "live/check.h"
#include "suite/line_diff.h"
#include "suite/show_bytes.h"

namespace live {
namespace {

TEST(Visible, ShowsWhatWouldNotShow) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\nb\r\n", R"("a\nb\r\n")"},
      {"\ttab", R"("\ttab")"},
      {"quote \" and \\", R"("quote \" and \\")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1B[1m", R"("\x1B[1m")"},
      {"bad \xFF byte", R"("bad \xFF byte")"},
      {"cut \xE2\x82", R"("cut \xE2\x82")"},
      {"caf\xC3\xA9 \xE2\x86\x92", "\"caf\xC3\xA9 \xE2\x86\x92\""},
      {"\xEF\xBB\xBF{}", R"("\u{FEFF}{}")"},
      {"\xC2\x85", R"("\u{0085}")"},
      {"a\xC2\xA0" "b", R"("a\u{00A0}b")"},
  };
  // clang-format on
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(show_bytes(bytes, ShowStyle::kQuoted), shown);
  }
}

TEST(BytesDiff, SaysWhereAndShowsBothSides) {
  struct Case {
    const char* name;
    std::string observed;
    std::string expected;
    std::string report;
  };
  // A report keeps 40 bytes before the difference and 80 from it on, so these sides of 401 bytes
  // are cut at both ends. In the é row, a cut 40 bytes before byte 41 would fall inside the é, and
  // the text starts at byte 0 instead.
  const std::string long_a = std::string(200, 'a');
  // clang-format off
  const Case cases[] = {
      {"extra line end", "ok\n", "ok",
       "first difference at byte 2 (line 1, column 3): expected ends there\n"
       "  observed (3 bytes): \"ok\\n\"\n"
       "  expected (2 bytes): \"ok\""},
      {"second line", "one\ntwo\n", "one\ntoo\n",
       "first difference at byte 5 (line 2, column 2)\n"
       "  observed (8 bytes): \"one\\ntwo\\n\"\n"
       "  expected (8 bytes): \"one\\ntoo\\n\""},
      {"empty observed", "", "x",
       "first difference at byte 0 (line 1, column 1): observed ends there\n"
       "  observed (0 bytes): \"\"\n"
       "  expected (1 byte): \"x\""},
      {"long sides are cut around the difference", long_a + "X" + long_a, long_a + "Y" + long_a,
       "first difference at byte 200 (line 1, column 201)\n"
       "  observed (401 bytes): …\"" + std::string(40, 'a') + "X" + std::string(79, 'a') + "\"…\n"
       "  expected (401 bytes): …\"" + std::string(40, 'a') + "Y" + std::string(79, 'a') + "\"…"},
      {"never splits a character", "\xC3\xA9" + std::string(39, 'a') + "b", "\xC3\xA9" + std::string(39, 'a') + "c",
       "first difference at byte 41 (line 1, column 42)\n"
       "  observed (42 bytes): \"\xC3\xA9" + std::string(39, 'a') + "b\"\n"
       "  expected (42 bytes): \"\xC3\xA9" + std::string(39, 'a') + "c\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_diff(c.observed, c.expected), c.report);
  }
}

TEST(CheckBytesEq, PassesOnlyOnIdenticalBytes) {
  EXPECT_NO_THROW(check_bytes_eq("a\xFF", "a\xFF"));
  EXPECT_THROW(check_bytes_eq("a\n", "a"), CaseFailure);
  EXPECT_THROW(check_bytes_eq("a\r\n", "a\n"), CaseFailure);
}

// Every changed line of every hunk, with three lines of context, lines that
// would not show made visible, and a bound on what a huge output shows.
TEST(UnifiedDiff, ShowsEveryHunk) {
  // The defaults of 0 match no line, since the callers count from 1: numbered(1, 9) is the
  // unchanged text.
  const auto numbered = [](int from, int to, int changed_a = 0, int changed_b = 0) {
    std::string text;
    for (int i = from; i <= to; ++i)
      text += (i == changed_a || i == changed_b ? "CHANGED" : "l") + std::to_string(i) + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string observed;
    std::string expected;
    std::string hunks;
  };
  const Case cases[] = {
      {"two changes in one hunk", numbered(1, 9, 3, 8), numbered(1, 9),
       "@@ -1,9 +1,9 @@\n l1\n l2\n-l3\n+CHANGED3\n l4\n l5\n l6\n l7\n-l8\n+CHANGED8\n l9"},
      {"two hunks", numbered(1, 20, 2, 18), numbered(1, 20),
       "@@ -1,5 +1,5 @@\n l1\n-l2\n+CHANGED2\n l3\n l4\n l5\n"
       "@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+CHANGED18\n l19\n l20"},
      {"a line added at the end", "a\nb\n", "a\n", "@@ -1,1 +1,2 @@\n a\n+b"},
      {"a line removed", "a\nc\n", "a\nb\nc\n", "@@ -1,3 +1,2 @@\n a\n-b\n c"},
      {"only the line end differs", "a\r\n", "a\n", "@@ -1,1 +1,1 @@\n-a\n+\"a\\r\\n\""},
      {"no line end at the end", "a", "a\n", "@@ -1,1 +1,1 @@\n-a\n+a\n\\ No newline at end of file"},
      {"a byte that is not UTF-8", "a\xFF\n", "a\n", "@@ -1,1 +1,1 @@\n-a\n+\"a\\xFF\\n\""},
      {"a huge line", std::string(5000, 'y') + "\n", "",
       "@@ -0,0 +1,1 @@\n+\"" + std::string(1000, 'y') + "\" \u2026 (4001 bytes more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_diff(c.observed, c.expected, "golden", "tool"), "--- golden\n+++ tool\n" + c.hunks);
  }
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "x" + std::to_string(i) + "\n";
  // With a limit of 10 no hunk is printed, and the 1000 added lines appear only as a count.
  const std::string bounded = unified_diff(many, "", "golden", "tool", 10);
  EXPECT_EQ(bounded, "--- golden\n+++ tool\n\u2026 1000 more changed lines not shown");
}

}  // namespace
}  // namespace live

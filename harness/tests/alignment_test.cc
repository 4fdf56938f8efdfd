#include "suite/alignment.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace live {
namespace {

/// The longest common subsequence of `a` and `b`, by plain recursion.
std::uint32_t naive_lcs(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return 0;
  if (a[0] == b[0]) return 1 + naive_lcs(a.substr(1), b.substr(1));
  return std::max(naive_lcs(a.substr(1), b), naive_lcs(a, b.substr(1)));
}

// Every pair of short sequences over two letters: each cell of the table,
// the last column and row included, is the LCS of the two suffixes.
TEST(LineAlignment, IsTheLongestCommonSubsequenceOfEverySuffixPair) {
  std::vector<std::string> words = {""};
  for (std::size_t at = 0; at < words.size() && words.size() < 63; ++at) {
    for (const char c : {'x', 'y'}) words.push_back(words[at] + c);
  }
  for (const std::string& a : words) {
    for (const std::string& b : words) {
      const LineAlignment table(a.size(), b.size(), [&](std::size_t i, std::size_t j) { return a[i] == b[j]; });
      for (std::size_t i = 0; i <= a.size(); ++i) {
        for (std::size_t j = 0; j <= b.size(); ++j) {
          ASSERT_EQ(table.best(i, j), naive_lcs(a.substr(i), b.substr(j)))
              << a << " / " << b << " at " << i << "," << j;
        }
      }
    }
  }
}

// The merge's use: a "..." line matches nothing and counts 1 when left
// out, and the deadline is looked at on every row, every 64 columns.
TEST(LineAlignment, CountsSkipWeightsAndTicksOnEveryRow) {
  const std::vector<std::string> pattern = {"...", "b", "..."};
  const std::vector<std::string> lines(100, "a");
  std::size_t ticks = 0;
  const LineAlignment table(
      pattern.size(), lines.size(),
      [&](std::size_t p, std::size_t o) { return pattern[p] != "..." && pattern[p] == lines[o]; },
      [&](std::size_t p) -> std::uint32_t { return pattern[p] == "..." ? 1 : 0; }, [&] { ++ticks; });
  EXPECT_EQ(table.best(0, 0), 2u);
  EXPECT_EQ(table.best(1, 0), 1u);
  EXPECT_EQ(table.best(0, lines.size()), 2u);  // no lines left: both "..." left out
  EXPECT_EQ(ticks, pattern.size() * 2);        // columns 0 and 64 of each row
}

}  // namespace
}  // namespace live

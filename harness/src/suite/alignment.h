// Aligning two runs of lines by dynamic programming, for every diff and every
// merge of lines in the suite: one table of the best count for each pair of
// suffixes, which each caller then walks from the start in its own way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace live {

/// The best count of an alignment of lines a[i..] with lines b[j..], for
/// every 0 <= i <= n and 0 <= j <= m, in one flat table: a pair that
/// matches counts 1 when kept, a line of `a` left out counts what its weight
/// says (nothing by default), a line of `b` left out nothing. With no
/// weights it is the longest common subsequence. The caller bounds n and m:
/// the table takes (n + 1) * (m + 1) cells of four bytes.
class LineAlignment {
 public:
  /// A cell's work can be comparing two long lines: `tick` is called before
  /// the cells of columns 0, 64, 128 and so on, for a caller that watches
  /// its time (and may throw).
  static constexpr std::size_t kTickColumns = 64;

  struct NoWeight {
    std::uint32_t operator()(std::size_t) const { return 0; }
  };
  struct NoTick {
    void operator()() const {}
  };

  /// Fills the table from `matches(i, j)`, whether a[i] may stand for b[j],
  /// and `skip_weight(i)`, what leaving a[i] out counts.
  template <typename Matches, typename SkipWeight = NoWeight, typename Tick = NoTick>
  LineAlignment(std::size_t n, std::size_t m, const Matches& matches, const SkipWeight& skip_weight = {},
                const Tick& tick = {})
      : columns_(m + 1), cells_((n + 1) * (m + 1), 0) {
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m + 1; j-- > 0;) {
        if (j % kTickColumns == 0) tick();
        std::uint32_t value = cell(i + 1, j) + skip_weight(i);
        if (j < m) value = std::max(value, cell(i, j + 1));
        if (j < m && matches(i, j)) value = std::max(value, cell(i + 1, j + 1) + 1);
        cell(i, j) = value;
      }
    }
  }

  std::uint32_t best(std::size_t i, std::size_t j) const { return cells_[i * columns_ + j]; }

 private:
  std::uint32_t& cell(std::size_t i, std::size_t j) { return cells_[i * columns_ + j]; }

  std::size_t columns_;
  std::vector<std::uint32_t> cells_;
};

}  // namespace live

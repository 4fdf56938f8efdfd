#include "suite/line_diff.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "suite/alignment.h"
#include "suite/show_bytes.h"
#include "system/utf8.h"

namespace live {
namespace {

constexpr std::size_t kContextLines = 3;
// Larger sides are not split into lines: the first difference says enough,
// and memory stays bounded.
constexpr std::size_t kLargestDiffed = std::size_t{16} << 20;
// Bytes of one line shown at most.
constexpr std::size_t kLongestLine = 1000;
// The middle that differs is aligned line by line up to this many line
// pairs; past it, it is shown as one replaced block.
constexpr std::size_t kMaxAligned = std::size_t{4} << 20;

/// Lines, each with its "\n" if it has one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

struct Edit {
  char op;  ///< ' ', '-' or '+'
  std::string_view line;
};

/// The edits from `a` to `b`: common lines at both ends, the middle aligned
/// by longest common subsequence where it is small enough.
std::vector<Edit> edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<Edit> out;
  for (std::size_t i = 0; i < head; ++i) out.push_back({' ', a[i]});
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  if (n * m <= kMaxAligned && n > 0 && m > 0) {
    // lcs.best(i, j): the longest common subsequence of a's and b's middles from i and j on.
    const LineAlignment lcs(n, m, [&](std::size_t i, std::size_t j) { return a[head + i] == b[head + j]; });
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        out.push_back({' ', a[head + i++]});
        ++j;
      } else if (i < n && (j == m || lcs.best(i + 1, j) >= lcs.best(i, j + 1))) {
        out.push_back({'-', a[head + i++]});  // removals first, as diff -u shows them
      } else {
        out.push_back({'+', b[head + j++]});
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out.push_back({'-', a[head + i]});
    for (std::size_t j = 0; j < m; ++j) out.push_back({'+', b[head + j]});
  }
  for (std::size_t i = a.size() - tail; i < a.size(); ++i) out.push_back({' ', a[i]});
  return out;
}

/// Whether `line` shows as it is: well-formed UTF-8 without control
/// characters, but for its final "\n".
bool plain(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  const bool controls = std::any_of(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  // Quotes and backslashes show as they are; what a terminal would act on does not.
  return !controls && show_bytes(line, ShowStyle::kTerminalSafe) == line;
}

std::string show(Edit edit) {
  // A huge line is shown by its start only.
  std::string cut;
  if (edit.line.size() > kLongestLine) {
    std::size_t keep = kLongestLine;
    while (keep > 0 && (static_cast<unsigned char>(edit.line[keep]) & 0xC0) == 0x80) --keep;
    cut = fmt::format(" \u2026 ({} bytes more)", edit.line.size() - keep);
    edit.line = edit.line.substr(0, keep);
  }
  if (!cut.empty()) return fmt::format("{}{}{}", edit.op, show_bytes(edit.line, ShowStyle::kQuoted), cut);
  if (plain(edit.line)) {
    const std::string_view text = edit.line.ends_with('\n') ? edit.line.substr(0, edit.line.size() - 1) : edit.line;
    std::string out = fmt::format("{}{}", edit.op, text);
    if (!edit.line.ends_with('\n')) out += "\n\\ No newline at end of file";
    return out;
  }
  return fmt::format("{}{}", edit.op, show_bytes(edit.line, ShowStyle::kQuoted));
}

}  // namespace

std::string unified_diff(std::string_view observed, std::string_view expected, std::string_view expected_name,
                         std::string_view observed_name, std::size_t max_lines, bool colour) {
  return line_diff(observed, expected, expected_name, observed_name, max_lines, colour).text;
}

LineDiff line_diff(std::string_view observed, std::string_view expected, std::string_view expected_name,
                   std::string_view observed_name, std::size_t max_lines, bool colour) {
  const auto paint = [&](std::string text, const char* code) {
    return colour ? fmt::format("\x1B[{}m{}\x1B[0m", code, text) : text;
  };
  std::string out = fmt::format("--- {}\n+++ {}", expected_name, observed_name);
  std::string changed;
  if (observed.size() > kLargestDiffed || expected.size() > kLargestDiffed) {
    const std::string note = fmt::format("(no line diff of {} and {} bytes)", expected.size(), observed.size());
    return {out + "\n" + note, note + "\n"};
  }
  const std::vector<Edit> script = edits(lines_of(expected), lines_of(observed));
  std::size_t shown = 0;
  std::size_t left_out = 0;
  std::size_t at = 0;
  std::size_t a_line = 1;  // line numbers, 1-based, of script[at] on each side
  std::size_t b_line = 1;
  const auto advance = [&](const Edit& e) {
    if (e.op != '+') ++a_line;
    if (e.op != '-') ++b_line;
  };
  while (at < script.size()) {
    if (script[at].op == ' ') {
      advance(script[at++]);
      continue;
    }
    // A hunk: context before, changes separated by at most 2 * kContextLines common lines, context after.
    const std::size_t start = at - std::min(at, kContextLines);
    std::size_t end = at;
    while (end < script.size()) {
      std::size_t common = 0;
      while (end + common < script.size() && script[end + common].op == ' ') ++common;
      if (end + common == script.size() || common > 2 * kContextLines) {
        end += std::min(common, kContextLines);
        break;
      }
      end += common + 1;
      while (end < script.size() && script[end].op != ' ') ++end;
    }
    std::size_t a_start = a_line - (at - start);
    std::size_t b_start = b_line - (at - start);
    std::size_t a_count = 0;
    std::size_t b_count = 0;
    for (std::size_t k = start; k < end; ++k) {
      if (script[k].op != '+') ++a_count;
      if (script[k].op != '-') ++b_count;
    }
    const std::size_t lines = end - start + 1;
    if (shown + lines > max_lines) {
      for (std::size_t k = at; k < script.size(); ++k) left_out += script[k].op != ' ';
      break;
    }
    out += "\n" + paint(fmt::format("@@ -{},{} +{},{} @@", a_count == 0 ? a_start - 1 : a_start, a_count,
                                    b_count == 0 ? b_start - 1 : b_start, b_count),
                        "36");
    for (std::size_t k = start; k < end; ++k) {
      const char op = script[k].op;
      if (op == ' ') {
        out += "\n" + show(script[k]);
        continue;
      }
      const std::string line = paint(show(script[k]), op == '-' ? "31" : "32");
      out += "\n" + line;
      changed += line + "\n";
    }
    shown += lines;
    for (; at < end; ++at) advance(script[at]);
  }
  if (left_out > 0) {
    const std::string note = fmt::format("… {} more changed lines not shown", left_out);
    out += "\n" + note;
    changed += note + "\n";
  }
  return {std::move(out), std::move(changed)};
}

}  // namespace live

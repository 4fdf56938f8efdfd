/*
 * Compares two byte strings and reports where they part. bytes_diff finds the first differing
 * offset, derives the line and column from the observed side, and gives window the same starting
 * point for both sides, so the two excerpts line up. check_bytes_eq builds that report only for
 * unequal input and hands it to fail.
 */
#include "suite/bytes_diff.h"

#include <algorithm>

#include <fmt/format.h>

#include "live/check.h"
#include "suite/show_bytes.h"

namespace live {
namespace {

constexpr std::size_t kContextBytes = 40;  // bytes shown before the first difference
constexpr std::size_t kWindow = 120;       // bytes shown in all, per side

/// Moves `pos` back to the start of the character it falls in.
std::size_t char_start(std::string_view s, std::size_t pos) {
  std::size_t back = 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) only, and at most three, since a character
  // has up to four bytes: a long run of stray ones cannot drag the start far back.
  while (pos > 0 && back < 3 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) {
    --pos;
    ++back;
  }
  return pos;
}

std::string window(std::string_view side, std::size_t from) {
  const std::size_t start = char_start(side, from);
  std::string_view shown = side.substr(std::min(start, side.size()), kWindow);
  std::string out = start > 0 ? "…" : "";
  out += show_bytes(shown, ShowStyle::kQuoted);
  if (start + shown.size() < side.size()) out += "…";
  return out;
}

}  // namespace

std::string bytes_diff(std::string_view observed, std::string_view expected) {
  // Stops at the end of the shorter side, so when one side is a prefix of the other the offset is
  // its length.
  const auto mismatch = std::mismatch(observed.begin(), observed.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(mismatch.first - observed.begin());
  const std::string_view before = observed.substr(0, offset);
  const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t from = offset > kContextBytes ? offset - kContextBytes : 0;

  std::string report =
      fmt::format("first difference at byte {} (line {}, column {})", offset, line, offset - line_start + 1);
  if (offset == observed.size() || offset == expected.size()) {
    report += offset == observed.size() ? ": observed ends there" : ": expected ends there";
  }
  const auto bytes = [](std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); };
  report += fmt::format("\n  observed ({}): {}\n  expected ({}): {}", bytes(observed.size()), window(observed, from),
                        bytes(expected.size()), window(expected, from));
  return report;
}

void check_bytes_eq(std::string_view observed, std::string_view expected, std::string_view message,
                    std::source_location where) {
  if (observed == expected) return;
  std::string report = message.empty() ? std::string() : fmt::format("{}\n", message);
  fail(report + bytes_diff(observed, expected), where);
}

}  // namespace live

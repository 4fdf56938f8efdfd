/*
 * Converts between fixed-width UTC text and whole-second time points, and words the gap between
 * two of them. parse_timestamp must check the layout before calling field, which reads by position
 * without checking bounds.
 */
#include "timestamps.h"

#include <charconv>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vek {
namespace {

std::optional<int> field(std::string_view text, std::size_t pos, std::size_t len) {
  int value = 0;
  const char* first = text.data() + pos;
  auto [end, ec] = std::from_chars(first, first + len, value);
  // from_chars takes a leading minus and stops at the first non-digit, so "-5" or "5x" in a field
  // would otherwise yield a number.
  if (ec != std::errc() || end != first + len || *first == '+' || *first == '-') return std::nullopt;
  return value;
}

}  // namespace

std::optional<Seconds> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  auto y = field(text, 0, 4), mo = field(text, 5, 2), d = field(text, 8, 2);
  auto h = field(text, 11, 2), mi = field(text, 14, 2), s = field(text, 17, 2);
  // Month and day ranges are left to date.ok(), which knows month lengths and leap years.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

std::string format_timestamp(Seconds t) {
  // fmt's formatter for system-clock times uses the local time zone; the stored form is UTC.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

std::string relative_age(Seconds then, Seconds now) {
  long long s = std::max<long long>(0, (now - then).count());
  const auto ago = [](long long n, std::string_view unit) {
    return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
  };
  // Division truncates, so 3599 seconds is 59 minutes and 3600 becomes 1 hour.
  if (s < 60) return ago(s, "second");
  if (s < 3600) return ago(s / 60, "minute");
  if (s < 86400) return ago(s / 3600, "hour");
  return ago(s / 86400, "day");
}

}  // namespace vek

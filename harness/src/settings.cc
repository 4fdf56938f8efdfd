/*
 * Holds one set of suite settings for the whole process and parses a timeout given as text.
 */
#include "live/settings.h"

#include <fmt/format.h>

#include "live/text.h"

namespace live {
namespace {

SuiteSettings& settings() {
  static SuiteSettings instance;
  return instance;
}

}  // namespace

const SuiteSettings& suite_settings() { return settings(); }

void set_suite_settings(SuiteSettings value) { settings() = std::move(value); }

// The outer optional is empty for bad text such as "-1" or "+5"; for "0" it holds an empty inner
// one, and "90" gives 90 seconds. `error` may be null.
std::optional<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text, std::string* error) {
  std::string why;
  const std::optional<int32_t> seconds = parse_i32(text, &why);
  if (!seconds || *seconds < 0 || text.starts_with('+')) {
    if (error) *error = fmt::format("'{}' is not a whole number of seconds, 0 or more", text);
    return std::nullopt;
  }
  if (*seconds == 0) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(*seconds);
}

}  // namespace live

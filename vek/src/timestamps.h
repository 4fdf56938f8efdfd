// The UTC timestamps vek stores ("2026-05-10T14:00:00Z") and the ages it shows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

using Seconds = std::chrono::sys_seconds;

/// Parses exactly "YYYY-MM-DDTHH:MM:SSZ" with a real calendar date and time.
std::optional<Seconds> parse_timestamp(std::string_view text);

/// The same form, for a point in time.
std::string format_timestamp(Seconds t);

/// "3 hours ago", "1 day ago", "45 seconds ago": the time from `then` to `now`
/// in its largest whole unit. A `then` after `now` counts as 0 seconds.
std::string relative_age(Seconds then, Seconds now);

}  // namespace vek

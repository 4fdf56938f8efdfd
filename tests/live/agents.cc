/*
 * Builds the agent files that cases place in a throw-away home, and reads the registry back. Times
 * are formatted first, then set into registry text, which is written below a project directory; a
 * separate pair of files makes doyle look live. The writers create the directories they need, and
 * the functions share no state.
 */
#include "live/agents.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "live/check.h"
#include "live/home.h"
#include "live/text.h"
#include "system/files.h"

namespace live {

using namespace std::chrono_literals;

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  // floor, not round: 14:00:00.650 is still 14:00:00.
  // fmt's formatter for system-clock times uses the local time zone; the registry is in UTC.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
}

// The shape is checked before anything is converted, so number() can index freely and meets digits
// only.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // A d stands for any digit, and every other character has to match itself.
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    int n = 0;
    for (std::size_t i = at; i < at + digits; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  // date.ok() knows month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not. Second
  // 60 is refused too.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days{date} + hours{h} + minutes{m} + seconds{s};
}

ThreeAgentTimes three_agent_times(std::chrono::system_clock::time_point now) {
  // The order is that of the struct's fields, doyle, todlando, deployah, not that of the registry
  // text.
  return {format_timestamp(now - 3h), format_timestamp(now - 24h), format_timestamp(now - 5 * 24h)};
}

std::string three_agent_registry(const ThreeAgentTimes& times) {
  // fmt::runtime moves the format check to run time, so a slot without an argument throws instead
  // of failing the build.
  return fmt::format(fmt::runtime(kThreeAgentRegistryFormat), times.deployah, times.doyle, times.todlando);
}

std::string agent_info(long long pid) {
  return fmt::format(
      R"({{"vek_id":"doyle","started":"2026-05-10T14:00:00Z","mode":"test","pid":{},"session_id":"sess-1",)"
      R"("state":"live","parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null}})",
      pid);
}

void write_agent_registry(const std::filesystem::path& project_dir, std::string_view text) {
  const std::filesystem::path dir = project_dir / ".claude";
  std::filesystem::create_directories(dir);
  write_file(dir / "LIVE_AGENT_IDS.json", text);
}

Json read_agent_registry(const std::filesystem::path& project_dir, std::source_location where) {
  const std::filesystem::path path = project_dir / ".claude/LIVE_AGENT_IDS.json";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) fail(fmt::format("no agent registry at {}", path.string()), where);
  const std::string text = prepare(
      "cannot read the agent registry", [&] { return read_file(path); }, where);
  // With exceptions off, bad JSON comes back as a discarded value, so the failure can quote the
  // text and the caller's location.
  Json registry = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (registry.is_discarded()) {
    fail(fmt::format("the agent registry {} is not JSON: {}", path.string(), excerpt(text)), where);
  }
  return registry;
}

void write_live_doyle(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".kiv/vekery/doyle";
  std::filesystem::create_directories(dir);
  write_file(dir / "ready", "");
  write_file(dir / "info.json", agent_info(suite_process_id_for_tool()));
}

}  // namespace live

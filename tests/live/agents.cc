/*
 * Produces the agent files that the pick cases put in front of the tool. Times become UTC text,
 * which fills the registry's format string, while a live agent is a `ready` file plus an
 * `info.json` with a process id. The writers create their directories first and then hand the
 * bytes to write_file.
 */
#include "live/agents.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "live/home.h"

namespace live {

using namespace std::chrono_literals;

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  // floor, not round: 14:00:00.650 is still 14:00:00.
  // fmt's formatter for system-clock times uses the local time zone; the registry is in UTC.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
}

ThreeAgentTimes three_agent_times(std::chrono::system_clock::time_point now) {
  // The values follow the member order doyle, todlando, deployah, not the slot order of the
  // registry. All are strings, so a swap would still compile.
  return {format_timestamp(now - 3h), format_timestamp(now - 24h), format_timestamp(now - 5 * 24h)};
}

std::string three_agent_registry(const ThreeAgentTimes& times) {
  // fmt::runtime turns off the compile-time check, so too few arguments would throw here.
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

void write_live_doyle(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".kiv/vekery/doyle";
  std::filesystem::create_directories(dir);
  write_file(dir / "ready", "");
  write_file(dir / "info.json", agent_info(suite_process_id_for_tool()));
}

}  // namespace live

// The agents the pick cases prepare: the agent registries of the project
// directory, their last-active times, and the state of a live agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "live/json.h"

namespace live {

/// The one-agent registry: "doyle", last active 2026-05-10T14:00:00Z.
inline constexpr std::string_view kOneAgentRegistry =
    R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":"doyle"})";

/// The three-agent registry as a format string (braces doubled); its slots
/// take the last-active times of deployah, doyle and todlando, in that order.
inline constexpr std::string_view kThreeAgentRegistryFormat =
    R"({{"version":2,"ids":[{{"id":"deployah","last_active":"{}"}},{{"id":"doyle","last_active":"{}"}},)"
    R"({{"id":"todlando","last_active":"{}"}}],"last_used":"doyle"}})";

/// Writes `text` as `<project_dir>/.claude/LIVE_AGENT_IDS.json`, exactly those
/// bytes, creating missing directories. Throws std::system_error.
void write_agent_registry(const std::filesystem::path& project_dir, std::string_view text);

/// "%Y-%m-%dT%H:%M:%SZ" in UTC; a fraction of a second is dropped, never
/// rounded up.
std::string format_timestamp(std::chrono::system_clock::time_point t);

/// The time a registry's "last_active" text names: exactly
/// "YYYY-MM-DDTHH:MM:SSZ", a real date and time of day, in UTC; nullopt for
/// anything else.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

/// Last-active texts of the three offline agents, all from one clock reading.
struct ThreeAgentTimes {
  std::string doyle;     ///< now minus 3 hours
  std::string todlando;  ///< now minus 1 day
  std::string deployah;  ///< now minus 5 days
};
ThreeAgentTimes three_agent_times(std::chrono::system_clock::time_point now);

/// The three-agent registry text for `times`.
std::string three_agent_registry(const ThreeAgentTimes& times);

/// The agent registry of `project_dir` as the tool left it, parsed. Fails the
/// case when there is none or it is not one JSON value.
Json read_agent_registry(const std::filesystem::path& project_dir,
                         std::source_location where = std::source_location::current());

/// The info.json of agent "doyle", live under process `pid`.
std::string agent_info(long long pid);

/// Writes the state of a live "doyle" under `home`: `.kiv/vekery/doyle/ready`
/// (empty, first), then `info.json` naming this process. Throws on failure.
void write_live_doyle(const std::filesystem::path& home);

}  // namespace live

// Agent state the pick cases prepare: last-active times and a live agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace live {

/// "%Y-%m-%dT%H:%M:%SZ" in UTC; a fraction of a second is dropped, never
/// rounded up.
std::string format_timestamp(std::chrono::system_clock::time_point t);

/// Last-active texts of the three offline agents, all from one clock reading.
struct ThreeAgentTimes {
  std::string doyle;     ///< now minus 3 hours
  std::string todlando;  ///< now minus 1 day
  std::string deployah;  ///< now minus 5 days
};
ThreeAgentTimes three_agent_times(std::chrono::system_clock::time_point now);

/// The three-agent registry text for `times`.
std::string three_agent_registry(const ThreeAgentTimes& times);

/// The info.json of agent "doyle", live under process `pid`.
std::string agent_info(long long pid);

/// Writes the state of a live "doyle" under `home`: `.kiv/vekery/doyle/ready`
/// (empty, first), then `info.json` naming this process. Throws on failure.
void write_live_doyle(const std::filesystem::path& home);

}  // namespace live

// Where vek keeps its data, and whether an agent is running.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

/// KIV_HOME, else $HOME/.kiv. Throws Refusal when neither is set.
std::filesystem::path kiv_home();

/// `$KIV_HOME/vekery/<id>`: the state of a running agent. `id` must be valid.
std::filesystem::path agent_dir(const std::filesystem::path& kiv, std::string_view id);

/// `$KIV_HOME/psyches/tracked/agents/<id>/live_context.md`. `id` must be valid.
std::filesystem::path context_path(const std::filesystem::path& kiv, std::string_view id);

struct OnlineAgent {
  long long pid;
  std::string started;
};

/// The agent's process when it is online: `ready` exists, `info.json` parses,
/// its "state" is "live" and the process its "pid" names is alive. Anything
/// else, an unreadable file included, means offline.
std::optional<OnlineAgent> online_agent(const std::filesystem::path& kiv, std::string_view id);

}  // namespace vek

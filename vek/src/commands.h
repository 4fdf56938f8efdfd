// The `vek live` subcommands. Each returns the process's exit code:
// 0 success, 1 a refused operation, 2 a usage error.
#pragma once

#include <optional>
#include <string>

namespace vek {

inline constexpr int kOk = 0;
inline constexpr int kRefused = 1;
inline constexpr int kUsage = 2;

/// The shortest pulse period `pulse-wait` accepts.
inline constexpr long long kMinPulseSeconds = 60;

int cmd_list(bool all);
int cmd_list_psyches();
int cmd_pulse_wait(long long seconds);
int cmd_psyche_download(const std::string& id);
int cmd_clear_psyche(const std::string& id);
int cmd_fork(const std::string& source, const std::string& new_id);
int cmd_pick_spec(const std::optional<std::string>& resolve);

}  // namespace vek

/*
 * Builds the paths of an agent's files below a root directory and decides whether that agent is
 * running. The path functions only join names and touch no disk. online_agent looks at `ready`
 * first, then at `info.json`, and asks the system about the pid last, so an answer needs all three
 * to agree.
 */
#include "agents.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "files.h"
#include "system.h"

namespace vek {

std::filesystem::path kiv_home() {
  if (auto kiv = environment_path("KIV_HOME")) return *kiv;
  if (auto home = environment_path("HOME")) return *home / ".kiv";
  throw Refusal("neither KIV_HOME nor HOME is set");
}

std::filesystem::path agent_dir(const std::filesystem::path& kiv, std::string_view id) { return kiv / "vekery" / id; }

std::filesystem::path context_path(const std::filesystem::path& kiv, std::string_view id) {
  return kiv / "psyches" / "tracked" / "agents" / id / "live_context.md";
}

std::optional<OnlineAgent> online_agent(const std::filesystem::path& kiv, std::string_view id) {
  const auto dir = agent_dir(kiv, id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "ready", ec)) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = read_if_exists(dir / "info.json");
  } catch (const Refusal&) {
    // One unreadable file must not stop a caller that loops over agents.
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // Bad JSON gives a discarded value, for which is_object() is false.
  auto info = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return std::nullopt;
  auto state = info.find("state");
  auto pid = info.find("pid");
  if (state == info.end() || *state != "live") return std::nullopt;
  if (pid == info.end() || !pid->is_number_integer()) return std::nullopt;
  long long n = pid->get<long long>();
  if (!process_alive(n)) return std::nullopt;
  auto started = info.find("started");
  return OnlineAgent{n, started != info.end() && started->is_string() ? started->get<std::string>() : "unknown"};
}

}  // namespace vek

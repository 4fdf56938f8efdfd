// The agent registry of a project: `.claude/LIVE_AGENT_IDS.json` in its
// directory, {"version":2,"ids":[{"id":..,"last_active":..}],"last_used":..}.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timestamps.h"

namespace vek {

struct RegistryEntry {
  std::string id;
  Seconds last_active;
};

struct Registry {
  std::vector<RegistryEntry> entries;  ///< in file order
  std::optional<std::string> last_used;

  const RegistryEntry* find(std::string_view id) const;
};

/// The registry path inside project directory `dir`.
std::filesystem::path registry_path(const std::filesystem::path& dir);

/// Parses registry text. Throws Refusal naming `path` and the problem when it
/// is not valid JSON or not of the expected shape (an invalid or repeated id
/// included).
Registry parse_registry(std::string_view text, const std::filesystem::path& path);

/// The registry of project `dir`; no file means no agents.
Registry load_registry(const std::filesystem::path& dir);

/// The registry as compact JSON text, members in their usual order.
std::string registry_text(const Registry& registry);

}  // namespace vek

/*
 * Decides what a launcher offers for a project and builds it as ordered JSON, so keys come out in
 * the order written here. `pick_answer` asks the lookup once per registry entry, splits the
 * entries into offline and live, and chooses the kind from those lists. The online state and the
 * current time come from the caller.
 */
#include "pick.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ids.h"

namespace vek {
namespace {

using nlohmann::ordered_json;

ordered_json option(std::string label, std::string description) {
  return {{"label", std::move(label)}, {"description", std::move(description)}};
}

ordered_json fork_option(const std::string& id, const OnlineAgent& agent) {
  return option("Fork " + id, fmt::format("live (pid {}, since {})", agent.pid, agent.started));
}

ordered_json starters() {
  return ordered_json::array({
      option("repo-bug-handler", "start an agent that triages and fixes bugs in this repository"),
      option("feature-builder", "start an agent that builds a new feature end to end"),
      option("code-reviewer", "start an agent that reviews the current changes"),
  });
}

}  // namespace

ordered_json pick_answer(const Registry& registry, const OnlineLookup& online, Seconds now) {
  if (registry.entries.empty()) return {{"kind", "prompt-new"}, {"options", starters()}};

  // Both lists point into `registry.entries`, which stays unchanged during the call.
  std::vector<const RegistryEntry*> offline;
  std::vector<std::pair<const RegistryEntry*, OnlineAgent>> live;
  for (const auto& entry : registry.entries) {
    if (auto agent = online(entry.id)) {
      live.emplace_back(&entry, *agent);
    } else {
      offline.push_back(&entry);
    }
  }

  ordered_json options = ordered_json::array();
  if (offline.empty()) {
    for (const auto& [entry, agent] : live) options.push_back(fork_option(entry->id, agent));
    return {{"kind", "all-live"}, {"options", std::move(options)}};
  }
  // Some entry is offline here, so a single entry must be the offline one.
  if (registry.entries.size() == 1) return {{"kind", "auto"}, {"id", offline.front()->id}};

  // Offline entries last active at 10:00, 12:00 and 12:00 with ids c, b and a come out as a, b, c.
  std::sort(offline.begin(), offline.end(), [](const RegistryEntry* a, const RegistryEntry* b) {
    if (a->last_active != b->last_active) return a->last_active > b->last_active;
    return a->id < b->id;
  });
  for (const RegistryEntry* entry : offline) {
    options.push_back(option(entry->id, "last active " + relative_age(entry->last_active, now)));
  }
  for (const auto& [entry, agent] : live) options.push_back(fork_option(entry->id, agent));
  return {{"kind", "pick"}, {"options", std::move(options)}};
}

ordered_json resolve_answer(std::string_view id, const Registry& registry, const OnlineLookup& online) {
  ordered_json answer = {{"kind", "resolve"}, {"id", id}};
  if (!valid_id(id)) {
    answer["error"] = "invalid agent id: use 1 to 64 letters, digits, '-', '_' or '.', not starting with '.'";
    return answer;
  }
  // Reached only for a valid id, since the lookup may put it into a path.
  answer["known"] = registry.find(id) != nullptr;
  answer["online"] = online(id).has_value();
  return answer;
}

}  // namespace vek

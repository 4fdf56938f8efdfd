// `live pick-spec`: what a launcher should offer the user, as one JSON object.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents.h"
#include "registry.h"
#include "timestamps.h"

namespace vek {

using OnlineLookup = std::function<std::optional<OnlineAgent>(std::string_view id)>;

/// The choice for a project with `registry`:
///  - no agents: "prompt-new" with three starters;
///  - every agent online: "all-live", one "Fork <id>" option each;
///  - one agent, offline: "auto" with its id;
///  - otherwise "pick": offline agents first, most recently active first
///    (ties by id), labelled with the bare id; then the online ones as forks.
nlohmann::ordered_json pick_answer(const Registry& registry, const OnlineLookup& online, Seconds now);

/// The answer to `--resolve <id>`: an "error" for an invalid id, otherwise
/// whether the id is known in `registry` and whether it is online.
nlohmann::ordered_json resolve_answer(std::string_view id, const Registry& registry, const OnlineLookup& online);

}  // namespace vek

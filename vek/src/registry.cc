/*
 * Turns the registry file into a Registry and back. load_registry reads the text and
 * parse_registry checks each entry before adding it, throwing at the first problem, so a caller
 * gets a whole registry or none. registry_text writes the same shape, so a new member has to be
 * added to both functions or it is lost at the next save.
 */
#include "registry.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "ids.h"

namespace vek {

using nlohmann::json;

// The pointer leads into `entries` and ends with the next change to that vector; nullptr means no
// match.
const RegistryEntry* Registry::find(std::string_view id) const {
  for (const auto& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::filesystem::path registry_path(const std::filesystem::path& dir) {
  return dir / ".claude" / "LIVE_AGENT_IDS.json";
}

Registry parse_registry(std::string_view text, const std::filesystem::path& path) {
  // Returns the exception instead of throwing it, so each `throw` stays visible where it happens.
  const auto bad = [&](std::string_view problem) {
    return Refusal(fmt::format("malformed agent registry {}: {}", path.string(), problem));
  };
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    throw bad(e.what());
  }
  if (!doc.is_object()) throw bad("not a JSON object");
  if (!doc.contains("version") || doc["version"] != 2) throw bad("\"version\" is not 2");
  if (!doc.contains("ids") || !doc["ids"].is_array()) throw bad("\"ids\" is not an array");

  Registry registry;
  std::set<std::string, std::less<>> seen;
  for (const json& item : doc["ids"]) {
    // `item` is const, and operator[] on a const json needs the key to exist, so contains() has to
    // come first.
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string())
      throw bad("an entry without a string \"id\"");
    const std::string& id = item["id"].get_ref<const std::string&>();
    if (!valid_id(id)) throw bad(fmt::format("invalid agent id \"{}\"", id));
    // insert() gives false for an id already seen: a, b, a throws at the third.
    if (!seen.insert(id).second) throw bad(fmt::format("agent id \"{}\" is listed twice", id));
    if (!item.contains("last_active") || !item["last_active"].is_string()) {
      throw bad(fmt::format("agent \"{}\" has no string \"last_active\"", id));
    }
    auto when = parse_timestamp(item["last_active"].get_ref<const std::string&>());
    if (!when) throw bad(fmt::format("agent \"{}\" has a \"last_active\" that is not YYYY-MM-DDTHH:MM:SSZ", id));
    registry.entries.push_back({id, *when});
  }
  // A null "last_used" counts as absent.
  if (doc.contains("last_used") && !doc["last_used"].is_null()) {
    if (!doc["last_used"].is_string()) throw bad("\"last_used\" is not a string");
    registry.last_used = doc["last_used"].get<std::string>();
  }
  return registry;
}

Registry load_registry(const std::filesystem::path& dir) {
  const auto path = registry_path(dir);
  std::optional<std::string> text = read_if_exists(path);
  // Only a missing file means no agents; an empty one goes to the parser and is refused.
  if (!text) return {};
  return parse_registry(*text, path);
}

std::string registry_text(const Registry& registry) {
  // The ordered type keeps insertion order; plain json would sort "ids" before "version".
  nlohmann::ordered_json doc;
  doc["version"] = 2;
  doc["ids"] = nlohmann::ordered_json::array();
  for (const auto& e : registry.entries) {
    doc["ids"].push_back({{"id", e.id}, {"last_active", format_timestamp(e.last_active)}});
  }
  if (registry.last_used) doc["last_used"] = *registry.last_used;
  return doc.dump();
}

}  // namespace vek

/*
 * Carries out the subcommands, taking data from the directory kiv_home() gives and from the
 * registry of the current directory. Results go to stdout and remarks to stderr, so output can be
 * piped. An id from an argument passes valid_id before a path is built from it. A Refusal from the
 * file layer passes through to the caller; only cmd_fork catches one, to undo its first write, and
 * throws it on.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agents.h"
#include "files.h"
#include "ids.h"
#include "pick.h"
#include "registry.h"
#include "system.h"
#include "timestamps.h"

namespace vek {
namespace {

namespace fs = std::filesystem;

// Drops the fraction, since registry timestamps hold whole seconds: 12:00:07.9 becomes 12:00:07.
Seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

/// Prints one line on stderr.
template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}

OnlineLookup online_in(const fs::path& kiv) {
  // The lambda holds its own copy of `kiv`, so the lookup may outlive the caller's path.
  return [kiv](std::string_view id) { return online_agent(kiv, id); };
}

void print_json(const nlohmann::ordered_json& doc) {
  // An id given on the command line may hold bytes that are not UTF-8.
  fmt::print("{}\n", doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

int cmd_list(bool all) {
  const fs::path kiv = kiv_home();
  const Registry registry = load_registry(fs::current_path());
  bool any = false;
  for (const auto& entry : registry.entries) {
    if (auto agent = online_agent(kiv, entry.id)) {
      fmt::print("{}\tlive\tpid {}\tsince {}\n", entry.id, agent->pid, agent->started);
      any = true;
    } else if (all) {
      fmt::print("{}\toffline\tlast active {}\n", entry.id, format_timestamp(entry.last_active));
      any = true;
    }
  }
  // With `all` set every entry prints a line, so reaching this means the registry is empty.
  if (!any && all) note("No live agents in this project.");
  if (!any && !all) note("No online live agents. Pass --all to include offline.");
  return kOk;
}

int cmd_list_psyches() {
  const fs::path kiv = kiv_home();
  const fs::path agents = kiv / "psyches" / "tracked" / "agents";
  std::vector<std::string> ids;
  std::error_code ec;
  // increment(ec) reports failure through `ec` instead of throwing, and the loop then stops, so a
  // listing cut short reaches the check below and is not printed as complete.
  for (fs::directory_iterator it(agents, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    // A separate code, so that a failed check skips this entry without ending the loop through
    // `ec`.
    std::error_code file_ec;
    if (valid_id(id) && fs::is_regular_file(context_path(kiv, id), file_ec)) ids.push_back(id);
  }
  // A missing directory just means no stored contexts, and the command still succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Refusal(fmt::format("cannot list {}: {}", agents.string(), ec.message()));
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) fmt::print("{}\n", id);
  if (ids.empty()) note("No psyche agents.");
  return kOk;
}

int cmd_pulse_wait(long long seconds) {
  if (seconds < kMinPulseSeconds) {
    note("Minimum pulse period is {} seconds", kMinPulseSeconds);
    return kUsage;
  }
  wait_or_until_asked_to_end(seconds);
  return kOk;
}

int cmd_psyche_download(const std::string& id) {
  if (!valid_id(id)) {
    note("INVALID_ID:{}", id);
    return kRefused;
  }
  std::optional<std::string> context = read_if_exists(context_path(kiv_home(), id));
  if (!context) {
    note("NO-CONTEXT:{}", id);
    return kRefused;
  }
  // Writing by size keeps NUL bytes and adds no newline.
  std::fwrite(context->data(), 1, context->size(), stdout);
  return std::fflush(stdout) == 0 ? kOk : kRefused;
}

int cmd_clear_psyche(const std::string& id) {
  if (!valid_id(id)) {
    note("INVALID_ID:{}", id);
    return kRefused;
  }
  const fs::path path = context_path(kiv_home(), id);
  std::error_code ec;
  // remove() returns false both for a missing file and for an error; only `ec` tells them apart.
  if (!fs::remove(path, ec)) {
    if (ec) throw Refusal(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
    note("No stored context for {}; nothing to clear.", id);
    return kOk;
  }
  fs::remove(path.parent_path(), ec);  // only succeeds when it is now empty
  note("Cleared the stored context of {}.", id);
  return kOk;
}

// Makes every check and builds the new registry in memory before the first write. The context is
// written before the registry, so a failed registry write is undone by removing one new file.
// Forking an agent with a context onto itself ends at the exists check.
int cmd_fork(const std::string& source, const std::string& new_id) {
  if (!valid_id(source)) {
    note("INVALID_SRC:{}", source);
    return kRefused;
  }
  if (!valid_id(new_id)) {
    note("INVALID_NEW:{}", new_id);
    return kRefused;
  }
  const fs::path kiv = kiv_home();
  std::optional<std::string> context = read_if_exists(context_path(kiv, source));
  if (!context) {
    note("NO_CONTEXT:{}", source);
    return kRefused;
  }
  const fs::path target = context_path(kiv, new_id);
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  if (ec) throw Refusal(fmt::format("cannot check {}: {}", target.string(), ec.message()));
  if (exists) {
    note("EXISTS:{} already has a stored context; fork refused, nothing changed", new_id);
    return kRefused;
  }
  // Read the registry before writing anything, so a malformed one changes nothing.
  const fs::path project = fs::current_path();
  Registry registry = load_registry(project);
  // A second entry for the same id would make parse_registry reject the file at the next load.
  // Forking into `a` with entries a, b leaves b, a.
  std::erase_if(registry.entries, [&](const RegistryEntry& e) { return e.id == new_id; });
  registry.entries.push_back({new_id, now()});
  if (!registry.last_used) registry.last_used = new_id;

  write_atomically(target, *context);
  try {
    write_atomically(registry_path(project), registry_text(registry));
  } catch (const Refusal&) {
    // Passing `ec` keeps a failed removal from throwing in place of the registry's Refusal.
    fs::remove(target, ec);  // the fork happens whole or not at all
    throw;
  }
  note("Forked {} into {}.", source, new_id);
  return kOk;
}

int cmd_pick_spec(const std::optional<std::string>& resolve) {
  const fs::path kiv = kiv_home();
  if (resolve) {
    // An invalid id is answered without touching any file.
    Registry registry = valid_id(*resolve) ? load_registry(fs::current_path()) : Registry{};
    print_json(resolve_answer(*resolve, registry, online_in(kiv)));
    return kOk;
  }
  print_json(pick_answer(load_registry(fs::current_path()), online_in(kiv), now()));
  return kOk;
}

}  // namespace vek

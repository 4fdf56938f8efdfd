// vek: the reference implementation of the `vek live` commands.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands.h"
#include "files.h"
#include "system.h"

namespace {

constexpr const char* kLiveUsage = "vek live <subcommand> [args]  (see: vek live --help)";

/// A usage error: the offending argument on one line, then how to call.
int usage_error(const std::string& problem, const std::string& usage) {
  fmt::print(stderr, "vek: error: {}\nUsage: {}\n", problem, usage);
  return vek::kUsage;
}

}  // namespace

// Builds the command tree, parses the arguments into the locals below, then runs the one command
// that was chosen. Errors in the arguments exit with kUsage; exceptions from a command exit with
// kRefused.
int main(int argc, char** argv) {
  CLI::App app{"vek: work with the live agents of a project", "vek"};
  app.require_subcommand(1);
  CLI::App* live = app.add_subcommand("live", "Work with the live agents of the project in the current directory");
  live->require_subcommand(1);
  live->footer(
      "Agents are listed in .claude/LIVE_AGENT_IDS.json of the current directory; their state and\n"
      "stored contexts live under KIV_HOME (default $HOME/.kiv). Exit codes: 0 success, 1 refused,\n"
      "2 usage error.");

  // Maps each App to its usage line, so that a parse error can show the line of the subcommand it
  // happened in.
  std::map<const CLI::App*, std::string> usage{{&app, "vek live <subcommand> [args]  (see: vek --help)"},
                                               {live, kLiveUsage}};
  // Adds a subcommand and its usage line together; one added without this would show an empty
  // usage line on errors.
  const auto sub = [&](const char* name, const char* help, const char* args) {
    CLI::App* s = live->add_subcommand(name, help);
    usage[s] = fmt::format("vek live {}{}", name, args);
    return s;
  };

  bool all = false;
  long long seconds = 0;
  // `id` serves both psyche-download and clear-psyche, since a call runs one command.
  std::string id, source, new_id;
  // Optional, because pick-spec without --resolve gives a different kind of answer.
  std::optional<std::string> resolve;

  CLI::App* list = sub("list", "List the online agents (with --all, the offline ones too)", " [--all]");
  list->add_flag("--all", all, "Include offline agents");
  CLI::App* list_psyches = sub("list-psyches", "List the agents that have a stored context", "");
  CLI::App* pulse =
      sub("pulse-wait", "Wait one pulse period (at least 60 s; SIGINT/SIGTERM end it, exit 0)", " <seconds>");
  // Text that is not a number fails in the parse, while a number below the minimum is turned down
  // by cmd_pulse_wait; both exit with 2.
  pulse->add_option("seconds", seconds, "Pulse period in seconds")->required();
  CLI::App* download = sub("psyche-download", "Print an agent's stored context byte for byte", " <id>");
  download->add_option("id", id, "Agent id")->required();
  CLI::App* clear = sub("clear-psyche", "Remove an agent's stored context (none is not an error)", " <id>");
  clear->add_option("id", id, "Agent id")->required();
  CLI::App* fork = sub("fork", "Copy an agent's stored context to a new agent and register it (never overwrites)",
                       " <source> <new>");
  fork->add_option("source", source, "Agent to fork from")->required();
  fork->add_option("new", new_id, "Id of the new agent")->required();
  CLI::App* pick = sub("pick-spec",
                       "Print, as one JSON line, what to offer: prompt-new, auto, pick or all-live; "
                       "--resolve <id> checks one id",
                       " [--resolve <id>]");
  pick->add_option("--resolve", resolve, "Agent id to resolve");

  try {
    std::vector<std::string> args = vek::prepare_process(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 reports --help by an exception derived from ParseError, so this handler must come
    // before the one for ParseError. exit() prints the help and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The deepest subcommand that was reached decides the usage line.
    const CLI::App* where = &app;
    while (!where->get_subcommands().empty()) where = where->get_subcommands().front();
    const std::vector<std::string> left = where->remaining();
    // Where a subcommand is still needed, a leftover word that is not an option must be a mistyped
    // name: `vek live frob` stops at `live` with "frob" left, and the message names it. Other
    // cases, such as a missing argument of `fork`, use CLI11's own text.
    if (where->get_require_subcommand_min() > 0 && !left.empty() && left.front().rfind("-", 0) != 0) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", left.front()), usage[where]);
    }
    return usage_error(e.what(), usage[where]);
  }

  try {
    // An App converts to true when the parse reached it.
    if (*list) return vek::cmd_list(all);
    if (*list_psyches) return vek::cmd_list_psyches();
    if (*pulse) return vek::cmd_pulse_wait(seconds);
    if (*download) return vek::cmd_psyche_download(id);
    if (*clear) return vek::cmd_clear_psyche(id);
    if (*fork) return vek::cmd_fork(source, new_id);
    if (*pick) return vek::cmd_pick_spec(resolve);
  } catch (const vek::Refusal& e) {
    fmt::print(stderr, "vek: {}\n", e.what());
    return vek::kRefused;
  } catch (const std::exception& e) {
    // Covers what is not a Refusal, such as the filesystem_error that current_path() can throw, so
    // that these also end in one line and exit code 1.
    fmt::print(stderr, "vek: {}\n", e.what());
    return vek::kRefused;
  }
  return usage_error("no subcommand given", kLiveUsage);
}

// Golden cases for the paths of `vek live` that succeed: known agents listed
// live and offline, stored contexts listed, printed and cleared, forks that
// copy a context and register the new agent, pick-spec's answers beyond the
// golden cases', and the refusals around them: periods pulse-wait cannot
// read, malformed agent registries, ids that are paths, usage errors. Each
// runs the tool in a throw-away home, checks what it said and, for the
// commands that change the home, what is there afterwards.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "live/agents.h"
#include "live/case.h"
#include "live/check.h"
#include "live/contexts.h"
#include "live/golden.h"
#include "live/home.h"
#include "live/json.h"
#include "live/text.h"
#include "live/tool.h"
#include "live/vek.h"

namespace {

using namespace live;
using namespace std::string_view_literals;
using std::chrono::system_clock;

/// A stored context that only comes back whole from a tool that copies bytes:
/// CR LF, a NUL, bytes that are not UTF-8, and no line end at the end.
constexpr std::string_view kOddContext = "first line\r\nNUL \0 inside\n\xFF\xFE not UTF-8\nno line end"sv;

/// What `list` says when no agent is online.
constexpr std::string_view kNoneOnlineHint = "No online live agents. Pass --all to include offline.";

/// Plain condition: `text` holds none of `markers`. Otherwise the report is
/// `message_template` with its `{}` taken by `text`, bounded, then the marker
/// found.
void check_lacks(const LossyText& text, std::initializer_list<std::string_view> markers,
                 std::string_view message_template, std::source_location where = std::source_location::current()) {
  for (std::string_view marker : markers) {
    if (!text.contains(marker)) continue;
    fail(fmt::format("{}\n  found: {}", fmt::format(fmt::runtime(message_template), excerpt(text.view())), marker),
         where);
  }
}

/// A registry text listing `agents`, each an id and its last-active text,
/// last used the first.
std::string registry_of(std::initializer_list<std::pair<std::string_view, std::string_view>> agents) {
  std::string ids;
  for (const auto& [id, last_active] : agents) {
    if (!ids.empty()) ids += ',';
    ids += fmt::format(R"({{"id":"{}","last_active":"{}"}})", id, last_active);
  }
  return fmt::format(R"({{"version":2,"ids":[{}],"last_used":"{}"}})", ids, agents.begin()->first);
}

/// Runs `live <subcommand> <id>` for each id of `ids`, which are not agent
/// ids: each must be refused alike (the first against `golden_name`), and
/// none may print `decoy`, the context a tool that took the id as a path
/// would find.
void check_ids_refused(const IsolatedHome& home, std::string_view subcommand,
                       std::initializer_list<std::string_view> ids, std::string_view decoy,
                       std::string_view golden_name) {
  std::optional<int32_t> refused;
  for (std::string_view id : ids) {
    ToolOutput out = run_or_fail(live_command(home.path()).add_arg(std::string(subcommand)).add_arg(std::string(id)),
                                 fmt::format("failed to run vek live {} {}", subcommand, id));
    if (!refused) {
      check_golden_exit_code(out, golden_name);
      refused = out.exit_code();
    }
    check_exit_code(out, *refused, fmt::format("{} {} should be refused as the first id was", subcommand, id));
    check_lacks(out.stdout_text(), {decoy},
                fmt::format("{} {} should not read a context outside the agents' directory, got: {{}}", subcommand,
                            id));
  }
}

// ---- listing ----------------------------------------------------------------

/// Whether doyle's state says it is live under this process.
enum class Doyle { kOffline, kLive };

/// Runs `live list` (with `--all` when `all`) in a project that knows
/// deployah, doyle and todlando, last active at fixed times so that what the
/// tool prints of them stays the same from run to run.
ToolOutput run_list(const IsolatedHome& home, Doyle doyle, bool all) {
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo,
                       three_agent_registry({"2026-05-10T11:00:00Z", "2026-05-09T14:00:00Z", "2026-05-05T14:00:00Z"}));
  if (doyle == Doyle::kLive) write_live_doyle(home.path());
  ToolCommand command = live_command(home.path()).set_working_dir(repo).add_arg("list");
  if (all) command.add_arg("--all");
  return run_or_fail(command, all ? "failed to run vek live list --all" : "failed to run vek live list");
}

LIVE_CASE(golden_list_live) {
  IsolatedHome home = make_home();
  ToolOutput out = run_list(home, Doyle::kLive, false);
  check_golden_exit_code(out, "list_live");
  check_contains(out.stdout_text(), {"doyle"}, "list_live stdout should list the live agent doyle, got: {}");
  check_lacks(out.stdout_text(), {"deployah", "todlando"},
              "list_live stdout should leave the offline agents out without --all, got: {}");
  check_lacks(out.stderr_text(), {kNoneOnlineHint}, "list_live stderr should not say that none is online, got: {}");
}

LIVE_CASE(golden_list_offline_only) {
  IsolatedHome home = make_home();
  ToolOutput out = run_list(home, Doyle::kOffline, false);
  check_golden_exit_code(out, "list_offline_only");
  check_golden_stdout(out.stdout_bytes(), "list_offline_only");
  check_contains(out.stderr_text(), {kNoneOnlineHint},
                 "list_offline_only stderr should point to --all for the offline agents, got: {}");
}

LIVE_CASE(golden_list_all_live_and_offline) {
  IsolatedHome home = make_home();
  ToolOutput out = run_list(home, Doyle::kLive, true);
  check_golden_exit_code(out, "list_all_live_and_offline");
  for (std::string_view id : {"deployah", "doyle", "todlando"}) {
    check_contains(out.stdout_text(), {id},
                   fmt::format("list_all_live_and_offline stdout should list {}, got: {{}}", id));
  }
  check_lacks(out.stderr_text(), {kNoneOnlineHint}, "list_all_live_and_offline stderr should hold no hint, got: {}");
}

LIVE_CASE(golden_list_all_offline) {
  IsolatedHome home = make_home();
  ToolOutput out = run_list(home, Doyle::kOffline, true);
  check_golden_exit_code(out, "list_all_offline");
  check_golden_stdout(out.stdout_bytes(), "list_all_offline");
  for (std::string_view id : {"deployah", "doyle", "todlando"}) {
    check_contains(out.stdout_text(), {id}, fmt::format("list_all_offline stdout should list {}, got: {{}}", id));
  }
  check_lacks(out.stderr_text(), {kNoneOnlineHint}, "list_all_offline stderr should not send to --all again, got: {}");
}

LIVE_CASE(golden_list_all_empty) {
  IsolatedHome home = make_home();
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("list").add_arg("--all"), "failed to run vek live list --all");
  check_golden_exit_code(out, "list_all_empty");
  check_golden_stdout(out.stdout_bytes(), "list_all_empty");
  check_lacks(out.stderr_text(), {kNoneOnlineHint}, "list_all_empty stderr should not send to --all, got: {}");
}

/// An agent's state under `.kiv/vekery/<id>`: its ready marker, if any, and
/// its info.json, if any.
struct AgentState {
  std::string_view id;
  bool ready;
  std::optional<std::string> info;
};

LIVE_CASE(golden_list_all_agent_states) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  const long long pid = suite_process_id_for_tool();
  const auto info = [](std::string_view members) { return fmt::format(R"({{"vek_id":"x",{}}})", members); };
  const std::string live = fmt::format(R"("state":"live","pid":{})", pid);
  // Online: ready, state live and a running process. Each of the others
  // misses one of them, or has one of the wrong type.
  const AgentState states[] = {
      {"online", true, info(live + R"(,"started":"2026-05-10T14:00:00Z")")},
      {"no-started", true, info(live)},
      {"started-number", true, info(live + R"(,"started":5)")},
      {"no-ready", false, info(live)},
      {"no-info", true, std::nullopt},
      {"stopped", true, info(fmt::format(R"("state":"stopped","pid":{})", pid))},
      {"pid-text", true, info(fmt::format(R"("state":"live","pid":"{}")", pid))},
      {"pid-zero", true, info(R"("state":"live","pid":0)")},
      {"pid-gone", true, info(R"("state":"live","pid":2147483647)")},
      {"pid-too-big", true, info(R"("state":"live","pid":4294967296)")},
  };
  // The last second of a day, of a year, and a leap day: times the
  // registry holds as they are.
  write_agent_registry(repo, registry_of({{"online", "2026-05-10T14:00:00Z"},
                                          {"no-started", "2026-05-10T14:00:00Z"},
                                          {"started-number", "2026-05-10T14:00:00Z"},
                                          {"no-ready", "2026-12-31T23:59:59Z"},
                                          {"no-info", "2028-02-29T00:00:01Z"},
                                          {"stopped", "2026-05-10T14:00:00Z"},
                                          {"pid-text", "2026-05-10T14:00:00Z"},
                                          {"pid-zero", "2026-05-10T14:00:00Z"},
                                          {"pid-gone", "2026-05-10T14:00:00Z"},
                                          {"pid-too-big", "2026-05-10T14:00:00Z"}}));
  for (const AgentState& state : states) {
    const std::filesystem::path dir = home.path() / ".kiv/vekery" / state.id;
    std::filesystem::create_directories(dir);
    if (state.ready) write_file(dir / "ready", "");
    if (state.info) write_file(dir / "info.json", *state.info);
  }
  ToolOutput out = run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("list").add_arg("--all"),
                               "failed to run vek live list --all");
  check_golden_exit_code(out, "list_all_agent_states");
  for (const AgentState& state : states) {
    check_contains(out.stdout_text(), {state.id},
                   fmt::format("list_all_agent_states stdout should list {}, got: {{}}", state.id));
  }
}

// ---- malformed agent registries -----------------------------------------------

/// Runs `live list --all` in a project whose agent registry is `text`, which
/// is not a registry of the form the tool writes.
ToolOutput run_list_all_with_registry(const IsolatedHome& home, std::string_view text) {
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, text);
  return run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("list").add_arg("--all"),
                     "failed to run vek live list --all");
}

/// A registry malformed in one way: refused, and the snapshot has why.
void check_registry_refused(std::string_view text, std::string_view golden_name) {
  IsolatedHome home = make_home();
  ToolOutput out = run_list_all_with_registry(home, text);
  check_golden_exit_code(out, golden_name);
}

LIVE_CASE(golden_registry_not_json) { check_registry_refused(R"({"version":2,)", "registry_not_json"); }

LIVE_CASE(golden_registry_not_an_object) { check_registry_refused("[]", "registry_not_an_object"); }

LIVE_CASE(golden_registry_version_3) { check_registry_refused(R"({"version":3,"ids":[]})", "registry_version_3"); }

LIVE_CASE(golden_registry_ids_not_an_array) {
  check_registry_refused(R"({"version":2,"ids":{}})", "registry_ids_not_an_array");
}

LIVE_CASE(golden_registry_entry_without_id) {
  check_registry_refused(R"({"version":2,"ids":[{"last_active":"2026-05-10T14:00:00Z"}]})",
                         "registry_entry_without_id");
}

LIVE_CASE(golden_registry_id_not_a_string) {
  check_registry_refused(R"({"version":2,"ids":[{"id":5,"last_active":"2026-05-10T14:00:00Z"}]})",
                         "registry_id_not_a_string");
}

LIVE_CASE(golden_registry_invalid_id) {
  check_registry_refused(registry_of({{"../x", "2026-05-10T14:00:00Z"}}), "registry_invalid_id");
}

LIVE_CASE(golden_registry_id_twice) {
  check_registry_refused(registry_of({{"doyle", "2026-05-10T14:00:00Z"}, {"doyle", "2026-05-09T14:00:00Z"}}),
                         "registry_id_twice");
}

LIVE_CASE(golden_registry_last_active_not_a_string) {
  check_registry_refused(R"({"version":2,"ids":[{"id":"doyle","last_active":5}]})",
                         "registry_last_active_not_a_string");
}

LIVE_CASE(golden_registry_last_used_not_a_string) {
  check_registry_refused(R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":5})",
                         "registry_last_used_not_a_string");
}

/// Each last-active text that is not YYYY-MM-DDTHH:MM:SSZ, a real date and
/// time of day, must be refused as the first one is; the snapshot has the last.
LIVE_CASE(golden_registry_last_active_not_a_time) {
  static constexpr std::string_view kNotTimes[] = {
      "2026-05-10T14:00:00ZZ", "2026/05-10T14:00:00Z", "2026-05/10T14:00:00Z", "2026-05-10 14:00:00Z",
      "2026-05-10T14.00:00Z",  "2026-05-10T14:00.00Z", "2026-05-10T14:00:00+", "20x6-05-10T14:00:00Z",
      "2026-0x-10T14:00:00Z",  "2026-05-1xT14:00:00Z", "2026-05-10T1x:00:00Z", "2026-05-10T14:0x:00Z",
      "2026-05-10T14:00:0xZ",  "-026-05-10T14:00:00Z", "2026-05-10T24:00:00Z", "2026-05-10T14:60:00Z",
      "2026-05-10T14:00:60Z",  "2026-02-30T14:00:00Z",
  };
  IsolatedHome home = make_home();
  std::optional<int32_t> refused;
  for (std::string_view text : kNotTimes) {
    ToolOutput out = run_list_all_with_registry(home, registry_of({{"doyle", text}}));
    if (!refused) {
      check_golden_exit_code(out, "registry_last_active_not_a_time");
      refused = out.exit_code();
    }
    check_exit_code(out, *refused, fmt::format("last_active {} should be refused as the first text was", text));
  }
}

// ---- stored contexts --------------------------------------------------------

LIVE_CASE(golden_list_psyches_stored) {
  IsolatedHome home = make_home();
  for (std::string_view id : {"todlando", "doyle", "deployah"}) write_stored_context(home.path(), id, kOddContext);
  // An agent's directory without live_context.md holds no stored context.
  std::filesystem::create_directories(context_path(home.path(), "ghost").parent_path());
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("list-psyches"), "failed to run vek live list-psyches");
  check_golden_exit_code(out, "list_psyches_stored");
  check_golden_stdout(out.stdout_bytes(), "list_psyches_stored");
  for (std::string_view id : {"deployah", "doyle", "todlando"}) {
    check_contains(out.stdout_text(), {id}, fmt::format("list_psyches_stored stdout should list {}, got: {{}}", id));
  }
  check_lacks(out.stdout_text(), {"ghost"},
              "list_psyches_stored stdout should leave out ghost, which has no stored context, got: {}");
  check_lacks(out.stderr_text(), {"No psyche agents."}, "list_psyches_stored stderr should hold no hint, got: {}");
}

LIVE_CASE(golden_psyche_download_odd_bytes) {
  IsolatedHome home = make_home();
  write_stored_context(home.path(), "testid", kOddContext);
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("psyche-download").add_arg("testid"), "psyche-download failed");
  check_golden_exit_code(out, "psyche_download_odd_bytes");
  check_bytes_eq(out.stdout_bytes(), kOddContext,
                 "psyche_download_odd_bytes stdout should be the stored context exactly");
  check_file_holds(context_path(home.path(), "testid"), kOddContext,
                   "psyche-download should leave the context as it was");
}

LIVE_CASE(golden_clear_psyche_removes_context) {
  IsolatedHome home = make_home();
  write_stored_context(home.path(), "testid", "test context");
  write_stored_context(home.path(), "doyle", kOddContext);
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("clear-psyche").add_arg("testid"),
                               "failed to run vek live clear-psyche testid");
  check_golden_exit_code(out, "clear_psyche_removes_context");
  check_no_file(context_path(home.path(), "testid"), "clear-psyche testid should remove testid's stored context");
  check_file_holds(context_path(home.path(), "doyle"), kOddContext, "clear-psyche testid should leave doyle's context");
}

/// What a tool that took an id for a path would read or remove: a context
/// beside the agents' directory, and one at an absolute path in the home.
struct Decoys {
  std::filesystem::path beside;
  std::filesystem::path absolute;
  std::string absolute_id;
};

constexpr std::string_view kDecoyContext = "decoy context";

Decoys write_decoys(const IsolatedHome& home) {
  Decoys decoys{home.path() / ".kiv/psyches/tracked/live_context.md", home.path() / "decoy/live_context.md",
                (home.path() / "decoy").generic_string()};
  for (const std::filesystem::path& path : {decoys.beside, decoys.absolute}) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, kDecoyContext);
  }
  return decoys;
}

LIVE_CASE(golden_psyche_download_invalid_ids) {
  IsolatedHome home = make_home();
  const Decoys decoys = write_decoys(home);
  check_ids_refused(home, "psyche-download", {"..", decoys.absolute_id}, kDecoyContext, "psyche_download_invalid_ids");
}

LIVE_CASE(golden_psyche_download_kiv_home_apart) {
  IsolatedHome home = make_home();
  // KIV_HOME, not $HOME/.kiv, holds the tool's data.
  const std::filesystem::path kiv = home.path() / "kiv-apart";
  std::filesystem::create_directories(kiv / "psyches/tracked/agents/testid");
  write_file(kiv / "psyches/tracked/agents/testid/live_context.md", kOddContext);
  write_stored_context(home.path(), "testid", "the context under $HOME/.kiv");
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_env("KIV_HOME", kiv.string()).add_arg("psyche-download").add_arg("testid"),
      "psyche-download failed");
  check_golden_exit_code(out, "psyche_download_kiv_home_apart");
  check_bytes_eq(out.stdout_bytes(), kOddContext,
                 "psyche_download_kiv_home_apart stdout should be the context under KIV_HOME exactly");
}

LIVE_CASE(golden_psyche_download_id_of_every_kind) {
  // Letters of both cases, digits, '_', '.' and '-', each at the ends of its range.
  constexpr std::string_view kId = "Azure_Zed-0.9";
  IsolatedHome home = make_home();
  write_stored_context(home.path(), kId, kOddContext);
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("psyche-download").add_arg(std::string(kId)),
                               "psyche-download failed");
  check_golden_exit_code(out, "psyche_download_id_of_every_kind");
  check_bytes_eq(out.stdout_bytes(), kOddContext, "psyche_download_id_of_every_kind stdout should be the context");
}

/// Makes testid's stored context a directory that holds a file: a context
/// the tool can neither read nor remove. (Its message is the system's, so
/// the snapshot matches it with [..].)
void write_context_directory(const IsolatedHome& home) {
  const std::filesystem::path dir = context_path(home.path(), "testid");
  std::filesystem::create_directories(dir);
  write_file(dir / "note", "not a context");
}

LIVE_CASE(golden_psyche_download_context_not_a_file) {
  IsolatedHome home = make_home();
  write_context_directory(home);
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("psyche-download").add_arg("testid"), "psyche-download failed");
  check_golden_exit_code(out, "psyche_download_context_not_a_file");
}

LIVE_CASE(golden_clear_psyche_context_not_a_file) {
  IsolatedHome home = make_home();
  write_context_directory(home);
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("clear-psyche").add_arg("testid"),
                               "failed to run vek live clear-psyche testid");
  check_golden_exit_code(out, "clear_psyche_context_not_a_file");
}

LIVE_CASE(golden_list_psyches_agents_not_a_directory) {
  IsolatedHome home = make_home();
  std::filesystem::create_directories(home.path() / ".kiv/psyches/tracked");
  write_file(home.path() / ".kiv/psyches/tracked/agents", "not a directory");
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("list-psyches"), "failed to run vek live list-psyches");
  check_golden_exit_code(out, "list_psyches_agents_not_a_directory");
}

LIVE_CASE(golden_clear_psyche_invalid_ids) {
  IsolatedHome home = make_home();
  const Decoys decoys = write_decoys(home);
  check_ids_refused(home, "clear-psyche", {"..", decoys.absolute_id}, kDecoyContext, "clear_psyche_invalid_ids");
  check_file_holds(decoys.beside, kDecoyContext, "clear-psyche .. should leave the context beside the agents'");
  check_file_holds(decoys.absolute, kDecoyContext, "clear-psyche of a path should leave the context there");
}

// ---- pulse-wait ---------------------------------------------------------------

/// Runs `live pulse-wait <period>` with a period that is not a number: the
/// tool must refuse it as such, naming it, rather than read a number out of it
/// (and then wait, or call it too short).
void check_period_refused(std::string_view period, std::string_view golden_name) {
  IsolatedHome home = make_home();
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("pulse-wait").add_arg(std::string(period)),
                               fmt::format("failed to run vek live pulse-wait {}", period));
  check_golden_exit_code(out, golden_name);
  check_contains(out.stderr_text(), {period},
                 fmt::format("{} stderr should name '{}', got: {{}}", golden_name, period));
  check_lacks(out.stderr_text(), {"Minimum pulse period"},
              fmt::format("{} stderr should refuse '{}' as no number, not as too short, got: {{}}", golden_name,
                          period));
}

LIVE_CASE(golden_pulse_wait_not_a_number) { check_period_refused("abc", "pulse_wait_not_a_number"); }

LIVE_CASE(golden_pulse_wait_number_with_unit) { check_period_refused("60s", "pulse_wait_number_with_unit"); }

// ---- fork -------------------------------------------------------------------

/// Checks that `value` is a last-active text in the registry's form naming a
/// second from `started` to `ended`: the time of the fork, in UTC.
void check_stamped_during_run(const Json& value, system_clock::time_point started, system_clock::time_point ended,
                              std::source_location where = std::source_location::current()) {
  const std::string_view text = text_view(value, where);
  const std::optional<std::chrono::sys_seconds> stamp = parse_timestamp(text);
  check(
      stamp.has_value(),
      [&] { return fmt::format("doyle-2's last_active should be YYYY-MM-DDTHH:MM:SSZ, got: {}", excerpt(text)); },
      where);
  const auto first = std::chrono::floor<std::chrono::seconds>(started);
  check(
      *stamp >= first && *stamp <= ended,
      [&] {
        return fmt::format("doyle-2's last_active should be the time of the fork in UTC, from {} to {}, got: {}",
                           format_timestamp(first), format_timestamp(ended), text);
      },
      where);
}

/// The entry of `id` in the registry's "ids"; fails the case when there is none.
const Json& registry_entry(const Json::array_t& ids, std::string_view id,
                           std::source_location where = std::source_location::current()) {
  for (const Json& entry : ids) {
    if (equals_text(member(entry, "id"), id)) return entry;
  }
  fail(fmt::format("the agent registry should list {}, got: {}", id, describe(Json(ids))), where);
}

/// What a fork of doyle into doyle-2 left: its registry, and when it ran.
struct Forked {
  Json registry;
  system_clock::time_point started;
  system_clock::time_point ended;
};

/// Forks doyle, whose stored context is kOddContext, into doyle-2 in `repo`;
/// checks that it succeeds and copies the context byte for byte, leaving
/// doyle's.
Forked fork_doyle(const IsolatedHome& home, const std::filesystem::path& repo) {
  write_stored_context(home.path(), "doyle", kOddContext);
  const system_clock::time_point started = system_clock::now();
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("fork").add_arg("doyle").add_arg("doyle-2"), "fork");
  const system_clock::time_point ended = system_clock::now();
  check_exit_code_showing_stderr(out, 0, "fork doyle doyle-2 should exit 0; stderr={}");
  check_file_holds(context_path(home.path(), "doyle-2"), kOddContext, "doyle-2's context should be a copy of doyle's");
  check_file_holds(context_path(home.path(), "doyle"), kOddContext, "the fork should leave doyle's context as it was");
  Json registry = read_agent_registry(repo);
  check_eq(member(registry, "version"), Json(2), "the agent registry's version");
  return {std::move(registry), started, ended};
}

LIVE_CASE(fork_copies_context_and_registers_new_agent) {
  IsolatedHome home = make_home();
  const Forked forked = fork_doyle(home, make_project_dir(home));
  const Json::array_t& ids = array_view(member(forked.registry, "ids"), "ids array");
  check_eq(ids.size(), std::size_t{1}, "a project without a registry should then list doyle-2 alone");
  check_stamped_during_run(member(registry_entry(ids, "doyle-2"), "last_active"), forked.started, forked.ended);
}

LIVE_CASE(fork_keeps_known_agents_registered) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  // doyle-2 is registered already, from before its context was cleared.
  write_agent_registry(repo, registry_of({{"doyle", "2026-05-10T14:00:00Z"}, {"doyle-2", "2026-05-01T09:00:00Z"}}));
  const Forked forked = fork_doyle(home, repo);
  const Json::array_t& ids = array_view(member(forked.registry, "ids"), "ids array");
  check_eq(ids.size(), std::size_t{2}, "the registry should list doyle and doyle-2, each once");
  check_eq(member(registry_entry(ids, "doyle"), "last_active"), "2026-05-10T14:00:00Z",
           "the fork should leave doyle's last_active as it was");
  check_stamped_during_run(member(registry_entry(ids, "doyle-2"), "last_active"), forked.started, forked.ended);
}

LIVE_CASE(fork_existing_new_id_exits_1) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, kOneAgentRegistry);
  write_stored_context(home.path(), "doyle", kOddContext);
  write_stored_context(home.path(), "doyle-2", "doyle-2's own context");
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("fork").add_arg("doyle").add_arg("doyle-2"), "fork");
  check_exit_code(out, 1);
  check_contains(out.stderr_text(), {"doyle-2"}, "fork_existing_new_id stderr should name doyle-2, got: {}");
  check_file_holds(context_path(home.path(), "doyle-2"), "doyle-2's own context",
                   "a refused fork should leave doyle-2's context as it was");
  check_file_holds(repo / ".claude/LIVE_AGENT_IDS.json", kOneAgentRegistry,
                   "a refused fork should leave the agent registry as it was");
}

LIVE_CASE(fork_invalid_new_id_exits_1) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = make_project_dir(home);
  write_stored_context(home.path(), "doyle", kOddContext);
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("fork").add_arg("doyle").add_arg(".."), "fork");
  check_exit_code(out, 1);
  check_no_file(home.path() / ".kiv/psyches/tracked/live_context.md",
                "a fork refused for its new id should write no context beside the agents'");
  check_no_file(repo / ".claude/LIVE_AGENT_IDS.json", "a fork refused for its new id should register nothing");
}

LIVE_CASE(fork_new_id_not_a_directory_exits_1) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = make_project_dir(home);
  write_stored_context(home.path(), "doyle", kOddContext);
  // Where doyle-2's directory would be stands a file. (The system's message
  // is matched with [..].)
  write_file(home.path() / ".kiv/psyches/tracked/agents/doyle-2", "not a directory");
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("fork").add_arg("doyle").add_arg("doyle-2"), "fork");
  check_exit_code(out, 1);
  check_no_file(repo / ".claude/LIVE_AGENT_IDS.json",
                "a fork that could not write its context should register nothing");
}

// ---- pick-spec ----------------------------------------------------------------

LIVE_CASE(pick_spec_offline_and_live_emits_pick) {
  using namespace std::chrono_literals;
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  const system_clock::time_point now = system_clock::now();
  // Ages of each unit, a tie, a time ahead of the clock, and doyle online.
  const std::string ahead = format_timestamp(now + 24h), fresh = format_timestamp(now - 10s),
                    recent = format_timestamp(now - 30min), tied = format_timestamp(now - 2h);
  write_agent_registry(repo, registry_of({{"tie-b", tied},
                                          {"doyle", "2026-05-10T14:00:00Z"},
                                          {"recent", recent},
                                          {"tie-a", tied},
                                          {"fresh", fresh},
                                          {"ahead", ahead}}));
  write_live_doyle(home.path());
  ToolOutput out =
      run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("pick-spec"), "pick-spec failed");
  check_exit_code_showing_stderr(out, 0, "pick-spec should exit 0; stderr={}");
  const Json answer = parse_stdout_json(out, "valid JSON on pick");
  check_eq(member(answer, "kind"), "pick");
  const Json::array_t& options = array_view(member(answer, "options"), "options array");
  check_eq(options.size(), std::size_t{6});
}

LIVE_CASE(pick_spec_resolve_known_live_agent) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, kOneAgentRegistry);
  write_live_doyle(home.path());
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("pick-spec").add_arg("--resolve").add_arg("doyle"),
      "pick-spec --resolve failed");
  check_exit_code(out, 0);
  const Json answer = parse_stdout_json(out, "valid JSON on resolve");
  check_eq(member(answer, "kind"), "resolve");
  check_golden_stdout(out.stdout_bytes(), "pick_spec_resolve_known_live_agent");
}

// ---- usage errors -------------------------------------------------------------

/// Runs `live <args>`, which the tool's command line does not take.
void check_usage_refused(std::initializer_list<std::string_view> args, std::string_view golden_name) {
  IsolatedHome home = make_home();
  ToolCommand command = live_command(home.path());
  for (std::string_view arg : args) command.add_arg(std::string(arg));
  ToolOutput out = run_or_fail(command, fmt::format("failed to run vek live for {}", golden_name));
  check_golden_exit_code(out, golden_name);
}

LIVE_CASE(golden_clear_psyche_missing_id) { check_usage_refused({"clear-psyche"}, "clear_psyche_missing_id"); }

LIVE_CASE(golden_fork_missing_new_id) { check_usage_refused({"fork", "doyle"}, "fork_missing_new_id"); }

LIVE_CASE(golden_list_extra_argument) { check_usage_refused({"list", "extra"}, "list_extra_argument"); }

LIVE_CASE(golden_live_unknown_option) { check_usage_refused({"--bogus"}, "live_unknown_option"); }

LIVE_CASE(golden_pick_spec_resolve_missing_id) {
  check_usage_refused({"pick-spec", "--resolve"}, "pick_spec_resolve_missing_id");
}

LIVE_CASE(golden_psyche_download_missing_id) { check_usage_refused({"psyche-download"}, "psyche_download_missing_id"); }

/// The registry, sorted by name.
constexpr std::array kCases = {
    LIVE_ENTRY(fork_copies_context_and_registers_new_agent),
    LIVE_ENTRY(fork_existing_new_id_exits_1),
    LIVE_ENTRY(fork_invalid_new_id_exits_1),
    LIVE_ENTRY(fork_keeps_known_agents_registered),
    LIVE_ENTRY(fork_new_id_not_a_directory_exits_1),
    LIVE_ENTRY(golden_clear_psyche_context_not_a_file),
    LIVE_ENTRY(golden_clear_psyche_invalid_ids),
    LIVE_ENTRY(golden_clear_psyche_missing_id),
    LIVE_ENTRY(golden_clear_psyche_removes_context),
    LIVE_ENTRY(golden_fork_missing_new_id),
    LIVE_ENTRY(golden_list_all_agent_states),
    LIVE_ENTRY(golden_list_all_empty),
    LIVE_ENTRY(golden_list_all_live_and_offline),
    LIVE_ENTRY(golden_list_all_offline),
    LIVE_ENTRY(golden_list_extra_argument),
    LIVE_ENTRY(golden_list_live),
    LIVE_ENTRY(golden_list_offline_only),
    LIVE_ENTRY(golden_list_psyches_agents_not_a_directory),
    LIVE_ENTRY(golden_list_psyches_stored),
    LIVE_ENTRY(golden_live_unknown_option),
    LIVE_ENTRY(golden_pick_spec_resolve_missing_id),
    LIVE_ENTRY(golden_psyche_download_context_not_a_file),
    LIVE_ENTRY(golden_psyche_download_id_of_every_kind),
    LIVE_ENTRY(golden_psyche_download_invalid_ids),
    LIVE_ENTRY(golden_psyche_download_kiv_home_apart),
    LIVE_ENTRY(golden_psyche_download_missing_id),
    LIVE_ENTRY(golden_psyche_download_odd_bytes),
    LIVE_ENTRY(golden_pulse_wait_not_a_number),
    LIVE_ENTRY(golden_pulse_wait_number_with_unit),
    LIVE_ENTRY(golden_registry_entry_without_id),
    LIVE_ENTRY(golden_registry_id_not_a_string),
    LIVE_ENTRY(golden_registry_id_twice),
    LIVE_ENTRY(golden_registry_ids_not_an_array),
    LIVE_ENTRY(golden_registry_invalid_id),
    LIVE_ENTRY(golden_registry_last_active_not_a_string),
    LIVE_ENTRY(golden_registry_last_active_not_a_time),
    LIVE_ENTRY(golden_registry_last_used_not_a_string),
    LIVE_ENTRY(golden_registry_not_an_object),
    LIVE_ENTRY(golden_registry_not_json),
    LIVE_ENTRY(golden_registry_version_3),
    LIVE_ENTRY(pick_spec_offline_and_live_emits_pick),
    LIVE_ENTRY(pick_spec_resolve_known_live_agent),
};
static_assert(names_ascending(kCases), LIVE_REGISTRY_ORDER_MESSAGE);

}  // namespace

int main(int argc, char** argv) { return live::run_vek_suite(argc, argv, kCases); }

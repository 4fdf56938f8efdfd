// Golden cases for the paths of `vek live` that succeed: known agents listed
// live and offline, stored contexts listed, printed and cleared, forks that
// copy a context and register the new agent, and periods pulse-wait cannot
// read. Each runs the tool once in a throw-away home, checks what it said and,
// for the commands that change the home, what is there afterwards.

#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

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
  write_agent_registry(repo, kOneAgentRegistry);
  const Forked forked = fork_doyle(home, repo);
  const Json::array_t& ids = array_view(member(forked.registry, "ids"), "ids array");
  check_eq(ids.size(), std::size_t{2}, "the registry should list doyle and doyle-2");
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

/// The registry, sorted by name.
constexpr std::array kCases = {
    LIVE_ENTRY(fork_copies_context_and_registers_new_agent),
    LIVE_ENTRY(fork_existing_new_id_exits_1),
    LIVE_ENTRY(fork_keeps_known_agents_registered),
    LIVE_ENTRY(golden_clear_psyche_removes_context),
    LIVE_ENTRY(golden_list_all_live_and_offline),
    LIVE_ENTRY(golden_list_all_offline),
    LIVE_ENTRY(golden_list_live),
    LIVE_ENTRY(golden_list_offline_only),
    LIVE_ENTRY(golden_list_psyches_stored),
    LIVE_ENTRY(golden_psyche_download_odd_bytes),
    LIVE_ENTRY(golden_pulse_wait_not_a_number),
    LIVE_ENTRY(golden_pulse_wait_number_with_unit),
};
static_assert(names_ascending(kCases), LIVE_REGISTRY_ORDER_MESSAGE);

}  // namespace

int main(int argc, char** argv) { return live::run_vek_suite(argc, argv, kCases); }

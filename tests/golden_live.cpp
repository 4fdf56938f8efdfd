// Golden cases for `vek live`: each runs the tool once in a throw-away home
// and compares what it did with the golden files and the case's own markers.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "live/agents.h"
#include "live/case.h"
#include "live/check.h"
#include "live/golden.h"
#include "live/home.h"
#include "live/json.h"
#include "live/text.h"
#include "live/tool.h"
#include "live/vek.h"

namespace {

using namespace live;

// ---- listing and usage ----------------------------------------------------

LIVE_CASE(golden_list_empty) {
  // Each case starts from a home of its own, so nothing written by one case can change the answer
  // of another.
  IsolatedHome home = make_home();
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("list"), "failed to run live.sh list");
  check_golden_exit_code(out, "list_empty");
  // Standard output is compared as raw bytes with its golden file, while stderr is only searched
  // for the hint, so other text on stderr does not fail the case.
  check_golden_stdout(out.stdout_bytes(), "list_empty");
  check_contains(out.stderr_text(), {"No online live agents. Pass --all to include offline."},
                 "list_empty stderr should contain the D-10 hint, got: {}");
}

// Only the exit code has a golden file here. The message is matched as a fragment of stderr, and
// stdout is not looked at.
LIVE_CASE(golden_list_psyches_empty) {
  IsolatedHome home = make_home();
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("list-psyches"), "failed to run live.sh list-psyches");
  check_golden_exit_code(out, "list_psyches_empty");
  check_contains(out.stderr_text(), {"No psyche agents."},
                 "list_psyches_empty stderr should contain 'No psyche agents.', got: {}");
}

// The expected status is written in the code, not kept in a golden file, and the messages are
// matched by fragments, so the wording around them may change.
LIVE_CASE(golden_unknown_cmd) {
  IsolatedHome home = make_home();
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("foobar"), "failed to run vek live foobar");
  check_exit_code(out, 2, "an unknown subcommand should exit with 2, the argument parser's usage-error status");
  const LossyText err = out.stderr_text();
  check_contains(err, {"foobar"}, "unknown_cmd stderr should mention 'foobar', got: {}");
  check_contains(err, {"unrecognized subcommand", "Usage"}, "unknown_cmd stderr should contain usage info, got: {}");
}

// ---- psyche and pulse -----------------------------------------------------

LIVE_CASE(golden_pulse_wait_too_short) {
  IsolatedHome home = make_home();
  // The period of 10 lies below the minimum of 60 named in the expected message, so the tool has
  // to refuse it. With 60 or more the case would no longer test the refusal.
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("pulse-wait").add_arg("10"), "failed to run live.sh pulse-wait 10");
  check_golden_exit_code(out, "pulse_wait_too_short");
  check_contains(out.stderr_text(), {"Minimum pulse period is 60 seconds"},
                 "pulse_wait_too_short stderr should contain minimum period message, got: {}");
}

// Counterpart of golden_psyche_download_exists: same command and id, but no context file is
// written first. The marker is spelled NO-CONTEXT with a hyphen, whereas the fork case expects
// NO_CONTEXT with an underscore.
LIVE_CASE(golden_psyche_download_none) {
  IsolatedHome home = make_home();
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("psyche-download").add_arg("testid"),
                               "failed to run live.sh psyche-download testid");
  check_golden_exit_code(out, "psyche_download_none");
  check_contains(out.stderr_text(), {"NO-CONTEXT:testid"},
                 "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: {}");
}

// Checks nothing but the exit code. The interrupt check starts this case by name through its
// --gtest_filter argument, so renaming it here means changing the filter there too.
LIVE_CASE(golden_clear_psyche_none) {
  IsolatedHome home = make_home();
  ToolOutput out = run_or_fail(live_command(home.path()).add_arg("clear-psyche").add_arg("testid"),
                               "failed to run live.sh clear-psyche testid");
  check_golden_exit_code(out, "clear_psyche_none");
}

LIVE_CASE(golden_psyche_download_exists) {
  IsolatedHome home = make_home();
  // The last directory is the agent's id and has to equal the argument given to psyche-download
  // below. If the two differ, the tool is asked about an agent that has no context.
  const std::filesystem::path context_dir = home.path() / ".kiv/psyches/tracked/agents/testid";
  std::filesystem::create_directories(context_dir);
  write_file(context_dir / "live_context.md", "test context");
  ToolOutput out =
      run_or_fail(live_command(home.path()).add_arg("psyche-download").add_arg("testid"), "psyche-download failed");
  check_golden_exit_code(out, "psyche_download_exists");
  // The stored text is expected on stdout, while the marker for a lacking context is expected on
  // stderr.
  check_contains(out.stdout_text(), {"test context"},
                 "psyche_download_exists stdout should contain 'test context', got: {}");
}

// ---- fork refusals --------------------------------------------------------

LIVE_CASE(fork_no_context_exits_1) {
  // Nothing is stored for ghost-src, so there is no context to fork from. The marker has to name
  // the source id, not the new one.
  IsolatedHome home = make_home();
  const std::filesystem::path repo = make_project_dir(home);
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("fork").add_arg("ghost-src").add_arg("ghost-new"),
      "fork");
  check_exit_code(out, 1);
  check_contains(out.stderr_text(), {"NO_CONTEXT:ghost-src"},
                 "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: {}");
}

// Only the source id is malformed, with its dots and slashes. The new id is a plain name, so the
// refusal can be pinned on the source. The marker is matched up to its colon, which leaves open
// how the tool repeats the id.
LIVE_CASE(fork_invalid_src_id_rejected) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = make_project_dir(home);
  ToolOutput out = run_or_fail(
      live_command(home.path()).set_working_dir(repo).add_arg("fork").add_arg("../etc/passwd").add_arg("safe-new"),
      "fork");
  check_exit_code(out, 1);
  check_contains(out.stderr_text(), {"INVALID_SRC:"}, "fork_invalid_src stderr should contain 'INVALID_SRC:', got: {}");
}

// ---- pick-spec --------------------------------------------------------------

LIVE_CASE(pick_spec_zero_agents_emits_prompt_new) {
  // No registry is written in this case, which sets it apart from the three that follow.
  IsolatedHome home = make_home();
  const std::filesystem::path repo = make_project_dir(home);
  ToolOutput out =
      run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("pick-spec"), "pick-spec failed");
  check_exit_code_showing_stderr(out, 0, "pick-spec should exit 0; stderr={}");
  const Json answer = parse_stdout_json(out, std::nullopt);
  check_eq(member(answer, "kind"), "prompt-new");
  const Json::array_t& options = array_view(member(answer, "options"), "options array");
  check_eq(options.size(), std::size_t{3}, "prompt-new surfaces top-3 starters");
  // Only the first starter is pinned by name. The other two are covered by the count alone.
  check_eq(member(element(options, 0), "label"), "repo-bug-handler");
}

// The registry lists one agent and write_live_doyle is not called, so doyle is known but offline.
// With a single candidate the answer carries its id directly, and no options are read.
LIVE_CASE(pick_spec_one_offline_agent_emits_auto) {
  IsolatedHome home = make_home();
  // The directory does not exist yet. write_agent_registry creates it along with .claude, so that
  // call has to come before the tool is started with repo as its working directory.
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, kOneAgentRegistry);
  ToolOutput out =
      run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("pick-spec"), "pick-spec failed");
  check_exit_code(out, 0);
  const Json answer = parse_stdout_json(out, "valid JSON on auto");
  check_eq(member(answer, "kind"), "auto");
  check_eq(member(answer, "id"), "doyle");
}

LIVE_CASE(pick_spec_three_offline_agents_emits_pick_sorted_by_recency) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  // Ages are counted back from the current clock: doyle 3 hours, todlando 24 hours, deployah 5
  // days. The registry lists deployah, doyle, todlando, so the expected order of doyle, todlando,
  // deployah cannot come from keeping the file's order or from sorting by name.
  const ThreeAgentTimes times = three_agent_times(std::chrono::system_clock::now());
  write_agent_registry(repo, three_agent_registry(times));
  ToolOutput out =
      run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("pick-spec"), "pick-spec failed");
  check_exit_code(out, 0);
  const Json answer = parse_stdout_json(out, "valid JSON on pick");
  check_eq(member(answer, "kind"), "pick");
  const Json::array_t& options = array_view(member(answer, "options"), "options array");
  check_eq(options.size(), std::size_t{3});
  check_eq(member(element(options, 0), "label"), "doyle");
  check_eq(member(element(options, 1), "label"), "todlando");
  check_eq(member(element(options, 2), "label"), "deployah");
  // The age is relative to the moment the tool runs, so only the ending is compared.
  const std::string_view description = text_view(member(element(options, 0), "description"));
  check(description.ends_with(" ago"),
        [&] { return fmt::format("description should end with ' ago': {}", excerpt(description)); });
}

// Uses the same registry as the auto case. The added write_live_doyle call is what turns the
// expected answer from auto into all-live.
LIVE_CASE(pick_spec_all_online_agents_emits_all_live) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, kOneAgentRegistry);
  // Has to run before the tool. It records the suite's own process id, and that process is still
  // running while the tool looks at it.
  write_live_doyle(home.path());
  ToolOutput out =
      run_or_fail(live_command(home.path()).set_working_dir(repo).add_arg("pick-spec"), "pick-spec failed");
  check_exit_code_showing_stderr(out, 0, "pick-spec should exit 0; stderr={}");
  const Json answer = parse_stdout_json(out, "valid JSON on all-live");
  check_eq(member(answer, "kind"), "all-live", "every known agent online \u2192 all-live");
  const Json::array_t& options = array_view(member(answer, "options"), "options array");
  check_eq(options.size(), std::size_t{1});
  // The label is the id with "Fork " in front, where the pick case expects the bare id.
  check_eq(member(element(options, 0), "label"), "Fork doyle", "D-08 prefix convention");
  const std::string_view description = text_view(member(element(options, 0), "description"));
  check(description.starts_with("live ("), [&] { return fmt::format("description: {}", excerpt(description)); });
  check(!has_member(answer, "body_addendum"), "D-06: no body_addendum");
}

// A bad id is reported inside the JSON here: the exit code stays 0 and kind stays resolve, so the
// error field alone shows the failure. The fork command, given the same ../etc/passwd, has to exit
// with 1 instead.
LIVE_CASE(pick_spec_resolve_invalid_id_returns_error) {
  IsolatedHome home = make_home();
  const std::filesystem::path repo = make_project_dir(home);
  ToolOutput out = run_or_fail(live_command(home.path())
                                   .set_working_dir(repo)
                                   .add_arg("pick-spec")
                                   .add_arg("--resolve")
                                   .add_arg("../etc/passwd"),
                               "pick-spec --resolve failed");
  check_exit_code(out, 0);
  const Json answer = parse_stdout_json(out, "valid JSON on resolve");
  check_eq(member(answer, "kind"), "resolve");
  check(member(answer, "error").is_string(),
        [&] { return fmt::format("invalid id should set error field; got {}", describe(answer)); });
}

/// The registry, sorted by name.
constexpr std::array kCases = {
    LIVE_ENTRY(fork_invalid_src_id_rejected),
    LIVE_ENTRY(fork_no_context_exits_1),
    LIVE_ENTRY(golden_clear_psyche_none),
    LIVE_ENTRY(golden_list_empty),
    LIVE_ENTRY(golden_list_psyches_empty),
    LIVE_ENTRY(golden_psyche_download_exists),
    LIVE_ENTRY(golden_psyche_download_none),
    LIVE_ENTRY(golden_pulse_wait_too_short),
    LIVE_ENTRY(golden_unknown_cmd),
    LIVE_ENTRY(pick_spec_all_online_agents_emits_all_live),
    LIVE_ENTRY(pick_spec_one_offline_agent_emits_auto),
    LIVE_ENTRY(pick_spec_resolve_invalid_id_returns_error),
    LIVE_ENTRY(pick_spec_three_offline_agents_emits_pick_sorted_by_recency),
    LIVE_ENTRY(pick_spec_zero_agents_emits_prompt_new),
};
// Order is checked at compile time, so a new entry goes in its sorted place:
// fork_invalid_src_id_rejected precedes fork_no_context_exits_1 because i sorts before n. The
// assertion looks at order only, so a case defined above also has to be added to the array by
// hand.
static_assert(names_ascending(kCases), LIVE_REGISTRY_ORDER_MESSAGE);

}  // namespace

// The runner gets its cases from kCases, and its result becomes the exit code of the program.
int main(int argc, char** argv) { return live::run_vek_suite(argc, argv, kCases); }

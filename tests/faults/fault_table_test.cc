// The suite is worth the faults it catches: each row runs the built suite
// against the fake vek with one fault (or none) and checks which cases pass
// and the exact message of each that fails.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fault_outcome.h"
#include "live/golden.h"
#include "live/home.h"
#include "live/text.h"
#include "suite_run.h"
#include "support/paths.h"
#include "support/time_scale.h"
#include "system/files.h"
#include "system/process.h"

namespace {

namespace fs = std::filesystem;
using Failures = std::map<std::string, std::string>;  // case name -> exact message

/// The cases this table's messages are written for. A case the registry
/// has beyond these is left out of the table's checks and named, with what
/// it did in each row, so that its messages can be added here.
const std::vector<std::string> kKnownCases = {
    "fork_invalid_src_id_rejected",
    "fork_no_context_exits_1",
    "golden_clear_psyche_none",
    "golden_list_empty",
    "golden_list_psyches_empty",
    "golden_psyche_download_exists",
    "golden_psyche_download_none",
    "golden_pulse_wait_too_short",
    "golden_unknown_cmd",
    "pick_spec_all_online_agents_emits_all_live",
    "pick_spec_one_offline_agent_emits_auto",
    "pick_spec_resolve_invalid_id_returns_error",
    "pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
    "pick_spec_zero_agents_emits_prompt_new",
};

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

/// The golden cases and the golden name of each.
const std::map<std::string, std::string> kGoldenNames = {
    {"golden_clear_psyche_none", "clear_psyche_none"},
    {"golden_list_empty", "list_empty"},
    {"golden_list_psyches_empty", "list_psyches_empty"},
    {"golden_psyche_download_exists", "psyche_download_exists"},
    {"golden_psyche_download_none", "psyche_download_none"},
    {"golden_pulse_wait_too_short", "pulse_wait_too_short"},
};

/// The line that ends a golden failure of case `name` in suite `binary`
/// run against the fake vek.
std::string bless(const std::string& binary, const std::string& name) {
#if defined(_WIN32)
  return fmt::format("\nto bless this output: $env:VEK_BINARY = '{}'; & {} '--update-golden' '--gtest_filter=live.{}'",
                     FAKE_VEK, binary, name);
#else
  return fmt::format("\nto bless this output: VEK_BINARY={} {} --update-golden --gtest_filter=live.{}", FAKE_VEK,
                     binary, name);
#endif
}

#if defined(_WIN32)
// Windows has no signals: the fake ends with the status of a crash.
constexpr const char* kKilled = "-1073741819 (0xC0000005, access violation)";
#else
constexpr const char* kKilled = "-1 (killed by SIGKILL)";
#endif

// What the fake prints for pick-spec, where a message quotes it.
const std::string kPromptNew =
    R"({"kind":"prompt-new","options":[{"label":"repo-bug-handler","description":"fix bugs"},)"
    R"({"label":"feature-builder","description":"build"},{"label":"code-reviewer","description":"review"}]})";
const std::string kAuto = R"({"kind":"auto","id":"doyle"})";
const std::string kResolve = R"({"kind":"resolve","id":"../etc/passwd","error":"invalid id"})";
const std::string kPick = R"({"kind":"pick","options":[{"label":"doyle","description":"last active 3 hours ago"},)"
                          R"({"label":"todlando","description":"last active 1 day ago"},)"
                          R"({"label":"deployah","description":"last active 5 days ago"}]})";
const std::string kAllLive =
    R"json({"kind":"all-live","options":[{"label":"Fork doyle","description":"live (pid 1, since 2026-05-10T14:00:00Z)"}]})json";
const std::string kBom = "\xEF\xBB\xBF";
const std::string kBomError = "a byte-order mark (U+FEFF) stands before the JSON value";

/// The JSON reader's description of what is wrong with `text`.
std::string reader_error(const std::string& text) {
  try {
    const auto parsed = nlohmann::json::parse(text);
    return "(parsed: " + parsed.dump() + ")";
  } catch (const nlohmann::json::parse_error& e) {
    return e.what();
  }
}

/// The four pick cases with a fixed message, failing on an unparsable answer
/// `printed` (what the fake wrote), plus the zero-agents case that quotes it.
Failures unparsable_answers(const std::function<std::string(const std::string& doc)>& printed,
                            const std::function<std::string(const std::string& doc)>& error) {
  return {
      {"pick_spec_one_offline_agent_emits_auto", "valid JSON on auto: " + error(kAuto)},
      {"pick_spec_resolve_invalid_id_returns_error", "valid JSON on resolve: " + error(kResolve)},
      {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", "valid JSON on pick: " + error(kPick)},
      {"pick_spec_all_online_agents_emits_all_live", "valid JSON on all-live: " + error(kAllLive)},
      {"pick_spec_zero_agents_emits_prompt_new",
       fmt::format("invalid JSON: {} \u2014 stdout: {}", error(kPromptNew), printed(kPromptNew))},
  };
}

/// What the fake writes on standard error when it keeps the contract, as an
/// exit-code failure shows it after the two sides.
const std::map<std::string, std::string> kStderrContext = {
    {"golden_list_empty", "\n  stderr: No online live agents. Pass --all to include offline."},
    {"golden_list_psyches_empty", "\n  stderr: No psyche agents."},
    {"golden_psyche_download_none", "\n  stderr: NO-CONTEXT:testid"},
    {"golden_pulse_wait_too_short", "\n  stderr: Minimum pulse period is 60 seconds"},
    {"golden_unknown_cmd", "\n  stderr: error: unrecognized subcommand 'foobar'\n\nUsage: vek live <COMMAND>"},
    {"fork_invalid_src_id_rejected", "\n  stderr: INVALID_SRC:../etc/passwd"},
    {"fork_no_context_exits_1", "\n  stderr: NO_CONTEXT:ghost-src"},
};

std::string stderr_context(const std::string& name) {
  auto it = kStderrContext.find(name);
  return it == kStderrContext.end() ? "" : it->second;
}

/// Every case failing on its exit code, when what the suite observes instead
/// of golden exit code `code` is shown as `shift(code)`; a crash is never
/// offered a bless command.
Failures every_exit_code_wrong(const std::function<std::string(int)>& shift, bool crashed = false) {
  Failures f;
  for (const auto& [case_name, name] : kGoldenNames) {
    const int golden = live::read_golden_exitcode(name);
    f[case_name] =
        fmt::format("exit code mismatch for {}\n  observed: {}\n  expected: {}{}\n  golden file: {}{}", name,
                    shift(golden), golden, stderr_context(case_name),
                    (live::golden_dir() / (name + ".exitcode")).string(), crashed ? "" : bless(GOLDEN_LIVE, case_name));
  }
  f["golden_unknown_cmd"] = fmt::format(
      "an unknown subcommand should exit with 2, the argument parser's usage-error status\n  observed: {}\n  "
      "expected: 2{}",
      shift(2), stderr_context("golden_unknown_cmd"));
  for (const char* name : {"fork_invalid_src_id_rejected", "fork_no_context_exits_1"}) {
    f[name] = fmt::format("exit code mismatch\n  observed: {}\n  expected: 1{}", shift(1), stderr_context(name));
  }
  for (const char* name : {"pick_spec_one_offline_agent_emits_auto", "pick_spec_resolve_invalid_id_returns_error",
                           "pick_spec_three_offline_agents_emits_pick_sorted_by_recency"}) {
    f[name] = fmt::format("exit code mismatch\n  observed: {}\n  expected: 0", shift(0));
  }
  for (const char* name : {"pick_spec_all_online_agents_emits_all_live", "pick_spec_zero_agents_emits_prompt_new"}) {
    f[name] = fmt::format("pick-spec should exit 0; stderr=\n  observed: {}\n  expected: 0", shift(0));
  }
  return f;
}

/// How a golden-file row changes the scratch copy of the golden directory.
using GoldenEdit = std::function<void(const fs::path& dir)>;

struct FaultRow {
  std::string name;
  std::string fault;                 ///< FAKE_VEK_FAULT; empty keeps the contract
  Failures failures;                 ///< the cases that must fail; every other selected case passes
  std::string filter = "";           ///< --gtest_filter; empty runs all
  GoldenEdit golden_edit = nullptr;  ///< set: run the suite built on the scratch golden copy
  std::function<void(const suite::SuiteOutcome&)> also = nullptr;  ///< further checks of the run
};

/// What follows the first difference when list_empty's stdout differs from
/// its golden file: the diff's header, `hunks`, and the command that blesses it.
std::string stdout_diff(const std::string& hunks) {
  return fmt::format("--- {}\n+++ the tool's standard output\n{}{}",
                     (live::golden_dir() / "list_empty.stdout").string(), hunks,
                     bless(GOLDEN_LIVE, "golden_list_empty"));
}

std::string resolve_with(const std::string& error_member) {
  return R"({"kind":"resolve","id":"../etc/passwd")" + error_member + "}";
}

std::vector<FaultRow> fault_rows() {
  const std::string kAltDir = fs::path(ALT_GOLDEN_DIR).make_preferred().string();
  const auto golden_path = [&](const char* file) { return (fs::path(kAltDir) / file).string(); };
  // What a golden failure of the suite on the scratch copy shows after its
  // reader's message: what the tool did, and how to bless it.
  const auto then_observed = [](const std::string& name, const std::string& observed) {
    return "\n  observed: " + observed + stderr_context(name) + bless(GOLDEN_LIVE_ALT, name);
  };
  std::vector<FaultRow> r = {
      {"contract kept", "", {}},
      {"extra members in every answer", "extra-members", {}},
      {"marker inside a longer line", "marker-in-longer-line", {}},
      {"trailing line ends around answers and context", "trailing-line-ends", {}},
      {"a description of just 'live ('", "lone-live-paren", {}},
      {"an empty error text", "error-empty", {}},
      {"hint on stdout instead of stderr",
       "hint-on-stdout",
       {{"golden_list_empty",
         "first difference at byte 0 (line 1, column 1): expected ends there\n"
         "  observed (54 bytes): \"No online live agents. Pass --all to include offline.\\n\"\n"
         "  expected (0 bytes): \"\"\n" +
             stdout_diff("@@ -0,0 +1,1 @@\n+No online live agents. Pass --all to include offline.")}}},
      {"one extra line end on stdout",
       "extra-line-end",
       {{"golden_list_empty",
         "first difference at byte 0 (line 1, column 1): expected ends there\n"
         "  observed (1 byte): \"\\n\"\n"
         "  expected (0 bytes): \"\"\n" +
             stdout_diff("@@ -0,0 +1,1 @@\n+")}}},
      {"exit codes off by one", "exit-off-by-one", every_exit_code_wrong([](int c) { return std::to_string(c + 1); })},
      {"ended from outside", "killed", every_exit_code_wrong([](int) { return std::string(kKilled); }, true)},
      {"markers in lower case",
       "lower-case-markers",
       {{"golden_list_empty",
         "list_empty stderr should contain the D-10 hint, got: no online live agents. pass --all to include offline.\n"
         "  looked for: \"No online live agents. Pass --all to include offline.\""},
        {"golden_list_psyches_empty",
         "list_psyches_empty stderr should contain 'No psyche agents.', got: no psyche agents.\n"
         "  looked for: \"No psyche agents.\""},
        {"golden_pulse_wait_too_short",
         "pulse_wait_too_short stderr should contain minimum period message, got: minimum pulse period is 60 seconds\n"
         "  looked for: \"Minimum pulse period is 60 seconds\""},
        {"golden_psyche_download_none",
         "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: no-context:testid\n"
         "  looked for: \"NO-CONTEXT:testid\""},
        {"fork_no_context_exits_1",
         "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: no_context:ghost-src\n"
         "  looked for: \"NO_CONTEXT:ghost-src\""},
        {"fork_invalid_src_id_rejected",
         "fork_invalid_src stderr should contain 'INVALID_SRC:', got: invalid_src:../etc/passwd\n"
         "  looked for: \"INVALID_SRC:\""}}},
      {"hyphen and underscore forms swapped",
       "swapped-forms",
       {{"golden_psyche_download_none",
         "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: NO_CONTEXT:testid\n"
         "  looked for: \"NO-CONTEXT:testid\""},
        {"fork_no_context_exits_1",
         "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: NO-CONTEXT:ghost-src\n"
         "  looked for: \"NO_CONTEXT:ghost-src\""}}},
      {"INVALID_SRC missing",
       "no-invalid-src",
       {{"fork_invalid_src_id_rejected",
         "fork_invalid_src stderr should contain 'INVALID_SRC:', got: NO_CONTEXT:../etc/passwd\n"
         "  looked for: \"INVALID_SRC:\""}}},
      {"context on stderr instead of stdout",
       "context-on-stderr",
       {{"golden_psyche_download_exists",
         "psyche_download_exists stdout should contain 'test context', got: \n"
         "  looked for: \"test context\""}}},
      {"usage text without the argument",
       "usage-without-argument",
       {{"golden_unknown_cmd",
         "unknown_cmd stderr should mention 'foobar', got: error: unrecognized subcommand\n\nUsage: vek live "
         "<COMMAND>\n"
         "  looked for: \"foobar\""}}},
      {"usage text in lower case only",
       "usage-lower-case",
       {{"golden_unknown_cmd",
         "unknown_cmd stderr should contain usage info, got: error: no such command: 'foobar'\n\nusage: vek live "
         "<command>\n"
         "  looked for: \"unrecognized subcommand\" or \"Usage\""}}},
      // Each alternative of the usage check on its own is enough.
      {"usage error naming only 'unrecognized subcommand'", "usage-unrecognized-only", {}},
      {"usage error showing only 'Usage'", "usage-capital-only", {}},
      {"output on the streams clear-psyche and fork cases do not examine", "noise-on-unexamined-streams", {}},
      {"pick-spec failing with a message on stderr",
       "pick-fails-with-stderr",
       {{"pick_spec_zero_agents_emits_prompt_new",
         "pick-spec should exit 0; stderr=pick-spec: registry locked\n\n  observed: 1\n  expected: 0"},
        {"pick_spec_all_online_agents_emits_all_live",
         "pick-spec should exit 0; stderr=pick-spec: registry locked\n\n  observed: 1\n  expected: 0"},
        {"pick_spec_one_offline_agent_emits_auto",
         "exit code mismatch\n  observed: 1\n  expected: 0\n  stderr: pick-spec: registry locked"},
        {"pick_spec_resolve_invalid_id_returns_error",
         "exit code mismatch\n  observed: 1\n  expected: 0\n  stderr: pick-spec: registry locked"},
        {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         "exit code mismatch\n  observed: 1\n  expected: 0\n  stderr: pick-spec: registry locked"}}},
      {"kind auto without any agent",
       "zero-agents-auto",
       {{"pick_spec_zero_agents_emits_prompt_new",
         "  observed: \"auto\"\n  expected: \"prompt-new\"\n  member: kind"}}},
      {"kind error for an invalid id",
       "resolve-kind-error",
       {{"pick_spec_resolve_invalid_id_returns_error",
         "  observed: \"error\"\n  expected: \"resolve\"\n  member: kind"}}},
      {"JSON after a byte-order mark", "json-bom",
       unparsable_answers([](const std::string& doc) { return kBom + doc + "\n"; },
                          [](const std::string&) { return kBomError; })},
      {"two JSON documents", "json-two-documents",
       unparsable_answers([](const std::string& doc) { return doc + "\n" + doc + "\n"; },
                          [](const std::string& doc) { return reader_error(doc + "\n" + doc); })},
      {"JSON followed by a log line", "json-log-line",
       unparsable_answers([](const std::string& doc) { return doc + "\nINFO pick-spec done\n"; },
                          [](const std::string& doc) { return reader_error(doc + "\nINFO pick-spec done"); })},
      // The JSON library alone stops reading at a NUL byte, and keeps the
      // last of two members with one name.
      {"JSON followed by a NUL byte and garbage", "json-nul-then-garbage",
       unparsable_answers([](const std::string& doc) { return doc + "\\x00GARBAGE\n{{{\n"; },  // quoted, the NUL shows
                          [](const std::string& doc) {
                            return fmt::format("a NUL byte at byte {}, where JSON text has none", doc.size());
                          })},
      {"a bogus member named again by the real one", "json-member-twice",
       unparsable_answers([](const std::string& doc) { return R"({"kind":"bogus",)" + doc.substr(1) + "\n"; },
                          [](const std::string&) { return R"(the member "kind" is named twice in one object)"; })},
      {"empty output", "json-empty",
       unparsable_answers([](const std::string&) { return ""; }, [](const std::string&) { return reader_error(""); })},
      {"four starters",
       "four-starters",
       {{"pick_spec_zero_agents_emits_prompt_new",
         "prompt-new surfaces top-3 starters\n  observed: 4\n  expected: 3"}}},
      {"options as an object", "options-object", {{"pick_spec_zero_agents_emits_prompt_new", "options array"}}},
      {"kind as an array",
       "kind-array",
       {{"pick_spec_one_offline_agent_emits_auto", "  observed: [\"auto\"]\n  expected: \"auto\"\n  member: kind"}}},
      {"error absent",
       "error-absent",
       {{"pick_spec_resolve_invalid_id_returns_error", "invalid id should set error field; got " + resolve_with("")}}},
      {"error null",
       "error-null",
       {{"pick_spec_resolve_invalid_id_returns_error",
         "invalid id should set error field; got " + resolve_with(R"(,"error":null)")}}},
      {"error false",
       "error-false",
       {{"pick_spec_resolve_invalid_id_returns_error",
         "invalid id should set error field; got " + resolve_with(R"(,"error":false)")}}},
      {"error 5",
       "error-5",
       {{"pick_spec_resolve_invalid_id_returns_error",
         "invalid id should set error field; got " + resolve_with(R"(,"error":5)")}}},
      {"registry order kept",
       "registry-order",
       {{"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         "  observed: \"deployah\"\n  expected: \"doyle\"\n  member: options[0].label"}}},
      {"sorted by id",
       "sorted-by-id",
       {{"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         "  observed: \"deployah\"\n  expected: \"doyle\"\n  member: options[0].label"}}},
      {"'Fork' labels for offline agents",
       "fork-labels",
       {{"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         "  observed: \"Fork doyle\"\n  expected: \"doyle\"\n  member: options[0].label"}}},
      {"description ending ' ago.'",
       "ago-period",
       {{"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         "description should end with ' ago': last active 3 hours ago."}}},
      {"description ending ' Ago'",
       "ago-capital",
       {{"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         "description should end with ' ago': last active 3 hours Ago"}}},
      {"label 'fork doyle'",
       "fork-lower-case",
       {{"pick_spec_all_online_agents_emits_all_live",
         "D-08 prefix convention\n  observed: \"fork doyle\"\n  expected: \"Fork doyle\"\n  member: "
         "options[0].label"}}},
      {"description ' live ('",
       "description-space",
       {{"pick_spec_all_online_agents_emits_all_live", "description:  live (pid 1)"}}},
      {"body_addendum null",
       "body-addendum-null",
       {{"pick_spec_all_online_agents_emits_all_live", "D-06: no body_addendum"}}},
      {"two all-live options",
       "two-all-live-options",
       {{"pick_spec_all_online_agents_emits_all_live", "  observed: 2\n  expected: 1"}}},
      {"one case selected by its full name",
       "exit-off-by-one",
       {{"fork_no_context_exits_1",
         "exit code mismatch\n  observed: 2\n  expected: 1" + stderr_context("fork_no_context_exits_1")}},
       "live.fork_no_context_exits_1"},

      // Golden-file faults, made in the scratch copy of the golden directory.
      {"missing list_empty.stdout",
       "",
       {{"golden_list_empty", "Failed to read " + golden_path("list_empty.stdout") +
                                  ": No such file or directory\n  observed (0 bytes): \"\"" +
                                  bless(GOLDEN_LIVE_ALT, "golden_list_empty")}},
       "live.golden_list_empty",
       [](const fs::path& dir) { fs::remove(dir / "list_empty.stdout"); }},
      {"missing list_empty.stdout is not read when the exit code differs",
       "exit-off-by-one",
       {{"golden_list_empty",
         "exit code mismatch for list_empty\n  observed: 1\n  expected: 0" + stderr_context("golden_list_empty") +
             "\n  golden file: " + golden_path("list_empty.exitcode") + bless(GOLDEN_LIVE_ALT, "golden_list_empty")}},
       "live.golden_list_empty",
       [](const fs::path& dir) { fs::remove(dir / "list_empty.stdout"); }},
      {"missing exit-code file, read only after the run",
       "",
       {{"golden_clear_psyche_none", "Failed to read " + golden_path("clear_psyche_none.exitcode") +
                                         ": No such file or directory" +
                                         then_observed("golden_clear_psyche_none", "0")}},
       "live.golden_clear_psyche_none",
       [](const fs::path& dir) { fs::remove(dir / "clear_psyche_none.exitcode"); },
       [](const suite::SuiteOutcome& run) {
         EXPECT_EQ(run.cases.at("golden_clear_psyche_none").report.value("exit_code", ""), "0")
             << "the tool did not run";
       }},
      {"empty exit-code file",
       "",
       {{"golden_clear_psyche_none", "cannot parse an integer from empty text (in " +
                                         golden_path("clear_psyche_none.exitcode") + ": \"\")" +
                                         then_observed("golden_clear_psyche_none", "0")}},
       "live.golden_clear_psyche_none",
       [](const fs::path& dir) { live::write_file(dir / "clear_psyche_none.exitcode", ""); }},
      {"exit-code file not UTF-8",
       "",
       {{"golden_list_psyches_empty", "Failed to read " + golden_path("list_psyches_empty.exitcode") +
                                          ": stream did not contain valid UTF-8" +
                                          then_observed("golden_list_psyches_empty", "0")}},
       "live.golden_list_psyches_empty",
       [](const fs::path& dir) { live::write_file(dir / "list_psyches_empty.exitcode", "0\xFF\n"); }},
      {"exit-code file holding 0x1",
       "",
       {{"golden_pulse_wait_too_short", "invalid digit in text (in " + golden_path("pulse_wait_too_short.exitcode") +
                                            ": \"0x1\\n\")" + then_observed("golden_pulse_wait_too_short", "2")}},
       "live.golden_pulse_wait_too_short",
       [](const fs::path& dir) { live::write_file(dir / "pulse_wait_too_short.exitcode", "0x1\n"); }},
      {"exit-code file out of range",
       "",
       {{"golden_psyche_download_none", "number too large for a signed 32-bit integer (in " +
                                            golden_path("psyche_download_none.exitcode") + ": \"2147483648\")" +
                                            then_observed("golden_psyche_download_none", "1")}},
       "live.golden_psyche_download_none",
       [](const fs::path& dir) { live::write_file(dir / "psyche_download_none.exitcode", "2147483648"); }},
  };
  return r;
}

/// The rows that run the suite built on the real golden directory
/// (`golden_edit` false), or on an edited scratch copy of it (true).
std::vector<FaultRow> rows_where(bool golden_edit) {
  std::vector<FaultRow> rows;
  for (FaultRow& row : fault_rows()) {
    if ((row.golden_edit != nullptr) == golden_edit) rows.push_back(std::move(row));
  }
  return rows;
}

/// A row as a failure shows it: by its name.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

TEST(FaultTable, KnowsOnlyCasesTheRegistryHas) {
  const std::vector<std::string> registry = suite::registry_cases(GOLDEN_LIVE);
  for (const std::string& name : kKnownCases) {
    EXPECT_NE(std::find(registry.begin(), registry.end(), name), registry.end())
        << "the registry has no case " << name << ": take it out of kKnownCases and of the rows that name it";
  }
}

// One test per row, so that ctest runs rows side by side; those that edit
// the scratch golden directory ("GoldenFile/") take turns on it.
class FaultRows : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultRows, FailExactlyTheirCasesWithTheirMessages) {
  const FaultRow& row = GetParam();
  // The cases the registry has beyond those the table knows.
  std::vector<std::string> unknown;
  for (const std::string& name : suite::registry_cases(GOLDEN_LIVE)) {
    if (std::find(kKnownCases.begin(), kKnownCases.end(), name) == kKnownCases.end()) unknown.push_back(name);
  }
  std::string known_filter;
  for (const std::string& name : kKnownCases) known_filter += (known_filter.empty() ? "live." : ":live.") + name;
  std::string unknown_filter;
  for (const std::string& name : unknown) unknown_filter += (unknown_filter.empty() ? "live." : ":live.") + name;
  if (row.golden_edit) {
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    row.golden_edit(ALT_GOLDEN_DIR);
  }
  /// Runs the row's suite against the fake with `filter`; the fake's
  /// objections to fixtures go to the log in the scratch directory.
  const auto run_row = [&](const std::string& filter, std::string* fixture_log) {
    live::IsolatedHome scratch;  // the suite's working directory and the fake's log
    const fs::path log = scratch.path() / "fixture.log";
    std::vector<std::string> args;
    if (!filter.empty()) args.push_back("--gtest_filter=" + filter);
    suite::SuiteOutcome run = suite::run(row.golden_edit ? GOLDEN_LIVE_ALT : GOLDEN_LIVE, args,
                                         {{"VEK_BINARY", FAKE_VEK},
                                          {"FAKE_VEK_FAULT", row.fault},
                                          {"FAKE_VEK_GOLDEN_DIR", live::golden_dir().string()},
                                          {"FAKE_VEK_LOG", log.string()},
                                          {"FAKE_VEK_SUITE_CWD", scratch.path().string()}},
                                         scratch.path());
    *fixture_log = fs::exists(log) ? live::read_file(log) : "";
    return run;
  };
  // Only the cases the table knows; the others on their own, below.
  const bool all = row.filter.empty();
  std::string fixture_log;
  const suite::SuiteOutcome run = run_row(all && !unknown.empty() ? known_filter : row.filter, &fixture_log);
  if (row.golden_edit) suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const std::vector<std::string> selected =
      all ? kKnownCases : std::vector<std::string>{row.filter.substr(row.filter.find('.') + 1)};
  ASSERT_EQ(run.cases.size(), selected.size()) << run.out << run.err;
  for (const std::string& name : selected) {
    SCOPED_TRACE(name);
    const suite::CaseResult& result = run.cases.at(name);
    auto expected = row.failures.find(name);
    if (expected == row.failures.end()) {
      EXPECT_TRUE(result.passed) << result.message;
    } else {
      EXPECT_FALSE(result.passed);
      EXPECT_EQ(result.message, expected->second);
    }
  }
  EXPECT_EQ(run.exit_code, row.failures.empty() ? 0 : 1);
  EXPECT_EQ(fixture_log, "") << "the fake found a fixture it did not expect";
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << "left behind: " << run.left_in_tmpdir.front();
  if (row.also) row.also(run);

  if (!all || unknown.empty()) return;
  // Not a failure: a new case is one change to the suite, and this table
  // learns its messages when someone writes them here.
  std::string unknown_log;
  const suite::SuiteOutcome new_cases = run_row(unknown_filter, &unknown_log);
  // A failure's first line: the rest holds the command that blesses what
  // the fake vek wrote, which must never be pasted.
  const auto said = [](const std::string& message) { return live::excerpt(message.substr(0, message.find('\n'))); };
  for (const std::string& name : unknown) {
    const auto result = new_cases.cases.find(name);
    if (row.failures.empty() && result != new_cases.cases.end() && !result->second.passed) {
      // A row where every known case passes: the fake answers as the
      // contract says there, and a new case that fails is one the fake has
      // not learnt, not a failure to write down.
      std::cout << fmt::format(
          "note: the fault table does not know case {}, and the fake vek does not answer it as the contract says: "
          "in row \"{}\", where every case the table knows passes, it fails with \"{}\". Teach the fake "
          "(tests/faults/fake_vek.cc) to answer it, then add \"{}\" to kKnownCases in {} and, to each row where it "
          "fails, its message\n",
          name, row.name, said(result->second.message), name, __FILE__);
      testing::Test::RecordProperty("unknown_case", name);
      continue;
    }
    std::cout << fmt::format(
        "note: the fault table does not know case {}, so it was left out of the table's checks. To cover it, add "
        "\"{}\" to kKnownCases in {} and, to each row where it fails, its message. In row \"{}\" it {}\n",
        name, name, __FILE__, row.name,
        result == new_cases.cases.end() ? "did not run"
        : result->second.passed         ? "passes"
                                        : "fails with \"" + said(result->second.message) + "\"");
    testing::Test::RecordProperty("unknown_case", name);
  }
  if (!unknown_log.empty()) {
    std::cout << "note: the fake vek did not expect the fixtures of the cases the table does not know, and said: "
              << live::excerpt(unknown_log) << " (teach it in tests/faults/fake_fixtures.cc)\n";
  }
}

const auto kRowName = [](const testing::TestParamInfo<FaultRow>& row) { return suite::row_test_name(row.param.name); };
INSTANTIATE_TEST_SUITE_P(Row, FaultRows, testing::ValuesIn(rows_where(false)), kRowName);
INSTANTIATE_TEST_SUITE_P(GoldenFile, FaultRows, testing::ValuesIn(rows_where(true)), kRowName);

// The fake's fixture checks themselves: started by hand with a home that no
// case would prepare, it must object rather than pass.
TEST(FakeVek, ObjectsToFixturesNoCaseWouldPrepare) {
  live::IsolatedHome home;  // not made by make_home: no settings file
  const fs::path log = home.path() / "log";
  live::write_file(home.path() / "stray", "");
  live::ProcessResult r = live::run_process({FAKE_VEK,
                                             {"live", "list"},
                                             {{"HOME", home.path().string()},
                                              {"USERPROFILE", "/elsewhere"},
                                              {"KIV_HOME", home.path().string()},
                                              {"FAKE_VEK_LOG", log.string()},
                                              {"FAKE_VEK_GOLDEN_DIR", live::golden_dir().string()}},
                                             home.path()});
  EXPECT_EQ(r.status.code, 99);
  const std::string found = live::read_file(log);
  for (const char* problem :
       {"USERPROFILE /elsewhere is not HOME", "KIV_HOME", "settings.json holds", "stray should not be in the home"}) {
    EXPECT_NE(found.find(problem), std::string::npos) << problem << "\n" << found;
  }
}

}  // namespace

namespace {

/// Runs the suite on the scratch golden directory against the fake vek with
/// `fault`, snapshots as `snapshots` says, and `more` in its environment.
suite::SuiteOutcome run_on_alt(const std::string& fault, std::vector<std::string> args, const std::string& snapshots,
                               const suite::Env& more = {}) {
  live::IsolatedHome scratch;
  suite::Env env = {{"VEK_BINARY", FAKE_VEK},
                    {"FAKE_VEK_FAULT", fault},
                    {"FAKE_VEK_GOLDEN_DIR", live::golden_dir().string()},
                    {"FAKE_VEK_SUITE_CWD", scratch.path().string()},
                    {"LIVE_SNAPSHOTS", snapshots},
                    {"CI", std::nullopt}};
  env.insert(env.end(), more.begin(), more.end());
  return suite::run(GOLDEN_LIVE_ALT, std::move(args), env, scratch.path());
}

/// The scratch golden directory with snapshots of the fake keeping its contract.
void bless_fake_snapshots() {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  for (const auto& entry : fs::directory_iterator(ALT_GOLDEN_DIR)) {
    if (entry.path().extension() == ".snap") fs::remove(entry.path());
  }
  const suite::SuiteOutcome blessed = run_on_alt("", {"--update-golden"}, "present");
  ASSERT_EQ(blessed.exit_code, 0) << blessed.out;
}

// Faults that every check of the cases lets pass; only the snapshots see them.
TEST(FaultTable, SnapshotsCatchWhatTheCasesDoNotCheck) {
  bless_fake_snapshots();
  // The fake adds its member to every answer but the resolve one.
  const std::set<std::string> kPickCases = {
      "pick_spec_all_online_agents_emits_all_live", "pick_spec_one_offline_agent_emits_auto",
      "pick_spec_three_offline_agents_emits_pick_sorted_by_recency", "pick_spec_zero_agents_emits_prompt_new"};
  struct Case {
    const char* fault;
    std::optional<std::set<std::string>> failing;  ///< nullopt: some, not all listed
    std::string shown;                             ///< in every failure
    std::string says = "the tool's output differs from its snapshot ";
  };
  const std::string kHome = "what the tool did to its home differs from its snapshot ";
  const Case cases[] = {
      {"", std::set<std::string>{}, ""},
      // The tool's own changes to its home, which no check of a case reads.
      {"delete-on-read", std::set<std::string>{"golden_psyche_download_exists"},
       "the home, by path:\n  .kiv/psyches/tracked/agents/testid/live_context.md: removed (file); the snapshot does "
       "not list it\n",
       kHome},
      {"write-on-refusal", std::set<std::string>{"fork_invalid_src_id_rejected", "fork_no_context_exits_1"},
       "/live_context.md: created (file, mode 644); the snapshot does not list it\n", kHome},
      {"stray-file", std::nullopt, "  vek.log: created (file, mode 644); the snapshot does not list it\n", kHome},
      // Windows has a read-only attribute only, written as mode 444.
      {"mode-change", std::nullopt,
       fmt::format("  .claude/settings.json: mode changed from 644 to {}; the snapshot does not list it\n",
                   kWindows ? "444" : "400"),
       kHome},
      {"extra-stderr-line", std::nullopt, "\n+  warning: the agent cache is stale\n"},
      {"secret-on-stderr", std::nullopt, "\n+  debug: token=ghp_0123456789abcdef\n"},
      {"extra-members", kPickCases, "  note: \"extra\", not in the snapshot\n"},
      {"noise-on-unexamined-streams",
       std::set<std::string>{"fork_invalid_src_id_rejected", "fork_no_context_exits_1", "golden_clear_psyche_none"},
       "\n+  "},
      {"trailing-line-ends", std::set<std::string>{"golden_psyche_download_exists"}, "\n+  test context\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Both runs only read the golden directory: side by side.
    std::future<suite::SuiteOutcome> unchecked =
        std::async(std::launch::async, [&c] { return run_on_alt(c.fault, {}, "off"); });
    const suite::SuiteOutcome run = run_on_alt(c.fault, {}, "require");
    std::set<std::string> failing;
    for (const auto& [name, result] : run.cases) {
      if (result.passed) continue;
      failing.insert(name);
      EXPECT_TRUE(result.message.starts_with(c.says + (fs::path(ALT_GOLDEN_DIR).make_preferred() / "").string()))
          << result.message;
      EXPECT_NE(result.message.find(c.shown), std::string::npos) << result.message;
      EXPECT_NE(result.message.find("\nto bless this output: "), std::string::npos) << result.message;
    }
    if (c.failing) {
      EXPECT_EQ(failing, *c.failing);
    } else {
      EXPECT_GE(failing.size(), 10u);
    }
    // The cases' own checks pass every one of these.
    EXPECT_EQ(unchecked.get().exit_code, 0);
  }
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// A golden file that cannot be read fails its case with the reason, and is
// never waited on (a FIFO) nor taken for no file (a link to nothing).
TEST(FaultTable, AnUnreadableGoldenFileSaysWhy) {
  const fs::path alt = fs::path(ALT_GOLDEN_DIR).make_preferred();
  struct Case {
    const char* file;
    std::function<void(const fs::path&)> make;
    std::string reason;   ///< empty: any
    bool update = false;  ///< with --update-golden, which must not write over it either
  };
  std::vector<Case> cases = {
      {"list_empty.snap", [](const fs::path& p) { fs::create_directory(p); },
       ""},  // unreadable as a file, even by root
  };
#if !defined(_WIN32)
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  cases.push_back({"list_empty.snap", fifo, "not a regular file"});
  cases.push_back({"list_empty.stdout", fifo, "not a regular file"});
  const auto nowhere = [](const fs::path& p) { fs::create_symlink("/nonexistent/golden", p); };
  cases.push_back({"list_empty.snap", nowhere, "No such file or directory"});
  cases.push_back({"list_empty.stdout", fifo, "not a regular file", true});
  cases.push_back({"list_empty.exitcode", nowhere, "No such file or directory", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}{}", c.file, c.reason, c.update ? " (update)" : ""));
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    fs::remove(alt / c.file);
    c.make(alt / c.file);
    std::vector<std::string> args = {"--gtest_filter=live.golden_list_empty"};
    if (c.update) args.push_back("--update-golden");
    const suite::SuiteOutcome run = run_on_alt("", args, "present");
    EXPECT_NE(fs::symlink_status(alt / c.file).type(), fs::file_type::regular) << "written over";
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    ASSERT_TRUE(run.cases.contains("golden_list_empty")) << run.err;
    const std::string& message = run.cases.at("golden_list_empty").message;
    const std::string said = "Failed to read " + (alt / c.file).string() + ": " + c.reason;
    EXPECT_TRUE(message.starts_with(said) && (!c.reason.empty() || message.size() > said.size())) << message;
  }
}

// Standard output that the JSON reader refuses (here for a number past a
// double's range, which the JSON library throws for) is blessed as lines.
TEST(FaultTable, OutputThatIsNotOneJsonValueIsBlessedAsLines) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "psyche_download_exists.snap";
  fs::remove(snap);
  const suite::SuiteOutcome blessed = run_on_alt(
      "context-huge-number", {"--update-golden", "--gtest_filter=live.golden_psyche_download_exists"}, "present");
  EXPECT_EQ(blessed.exit_code, 0) << blessed.out;
  ASSERT_TRUE(fs::exists(snap));
  EXPECT_NE(live::read_file(snap).find("--- stdout\n  [\"test context\",1e400]\n"), std::string::npos)
      << live::read_file(snap);
  EXPECT_EQ(
      run_on_alt("context-huge-number", {"--gtest_filter=live.golden_psyche_download_exists"}, "require").exit_code, 0);
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// The suite's pid is "[PID]" only in a case that handed it to the tool: a
// number that merely equals it is the tool's own, and a snapshot blessed
// with it passes its next run, in another process with another pid.
TEST(FaultTable, ANumberThatEqualsTheSuitesPidIsKept) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "list_empty.snap";
  fs::remove(snap);
  live::IsolatedHome state;
  const suite::Env kept = {{"FAKE_VEK_STATE", (state.path() / "number").string()}};
  const suite::SuiteOutcome blessed =
      run_on_alt("suite-pid-once", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, "present", kept);
  EXPECT_EQ(blessed.exit_code, 0) << blessed.out;
  ASSERT_TRUE(fs::exists(snap));
  const std::string number = live::read_file(state.path() / "number");
  EXPECT_NE(live::read_file(snap).find("\n  entries: " + number + "\n"), std::string::npos) << live::read_file(snap);
  const suite::SuiteOutcome next =
      run_on_alt("suite-pid-once", {"--gtest_filter=live.golden_list_empty"}, "require", kept);
  EXPECT_EQ(next.exit_code, 0) << next.out;
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// A snapshot can make its comparison slow on any machine. The comparison
// then ends with the time one run may take, and says so, or is quick where
// a better search makes it so; a second, scaled as the build and machine
// are (three under Wine and the sanitizers), leaves the tool's run within
// that time too.
TEST(FaultTable, ASnapshotComparisonEndsWithinTheTimeOfARun) {
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "list_psyches_empty.snap";
  // The comparisons out of time take the whole of it: a second, as this
  // build and machine get it.
  const long long timeout = live::scaled(std::chrono::seconds(1)).count() / 1000;
  const std::string out_of_time = "the tool's output ({} bytes) was not compared with its snapshot " + snap.string() +
                                  fmt::format(" within {} s", timeout) +
                                  ", the time one run may take (--timeout): the case fails without a verdict on it";
  const auto lines = [](int count, const std::string& line) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "  " + line + "\n";
    return text;
  };
  struct Case {
    const char* name;
    const char* fault;
    std::string stdout_section;
    std::string message;  ///< its start
  };
  const Case cases[] = {
      // After a "...", each of a million lines may start a match of the 20,000 that follow.
      {"lines after a ...", "a-million-lines", "  ...\n" + lines(20'000, "y") + "  not in the output\n",
       fmt::format(fmt::runtime(out_of_time), 2'000'018)},
      // A long piece between [..] looked for in a long line: with skips, at once.
      {"a long piece in a long line", "a-long-line", "  [..]" + std::string(100'000, 'a') + "b[..]\n",
       "the tool's output differs from its snapshot " + snap.string()},
      // A diff of a thousand long lines against 4,000 lines with wildcards.
      {"a diff of long lines", "long-lines", lines(4'000, "[..]zq[..]"),
       fmt::format(fmt::runtime(out_of_time), 16'001'018)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    live::write_file(snap, "command: [TOOL] live list-psyches\nexit code: 0\n--- stdout\n" + c.stdout_section +
                               "--- stderr\n  No psyche agents.\n");
    const suite::SuiteOutcome run = run_on_alt(
        c.fault, {fmt::format("--timeout={}", timeout), "--gtest_filter=live.golden_list_psyches_empty"}, "present");
    EXPECT_EQ(run.exit_code, 1);
    const suite::CaseResult& result = run.cases.at("golden_list_psyches_empty");
    EXPECT_TRUE(result.message.starts_with(c.message)) << result.message.substr(0, 400);
    // Its output is saved, as for any failure.
    EXPECT_NE(run.out.find("the tool's full output: "), std::string::npos) << run.out.substr(0, 400);
  }
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// Nor into any other golden file: with snapshots or without, an update whose
// runs disagree writes none of the case's files.
TEST(FaultTable, AStandardOutputThatVariesIsNotBlessed) {
  const fs::path alt = fs::path(ALT_GOLDEN_DIR).make_preferred();
  for (const std::string snapshots : {"present", "off"}) {
    SCOPED_TRACE(snapshots);
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    const std::string stdout_before = live::read_file(alt / "list_empty.stdout");
    const std::string snap_before = live::read_file(alt / "list_empty.snap");
    const suite::SuiteOutcome run =
        run_on_alt("random-on-stdout", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, snapshots);
    EXPECT_EQ(run.exit_code, 1);
    const std::string& message = run.cases.at("golden_list_empty").message;
    const std::string files = snapshots == "off" ? (alt / "list_empty.stdout").string() + " was not written"
                                                 : (alt / "list_empty.stdout").string() + " and " +
                                                       (alt / "list_empty.snap").string() + " were not written";
    EXPECT_TRUE(message.starts_with("the case failed when run again to show its output is stable, so " + files + ":\n"))
        << message;
    EXPECT_EQ(live::read_file(alt / "list_empty.stdout"), stdout_before);
    EXPECT_EQ(live::read_file(alt / "list_empty.snap"), snap_before);
  }
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// An output that varies by itself is never blessed: the reruns before the
// write see it, the case fails saying where, and nothing is written.
TEST(FaultTable, AnOutputThatVariesIsNotBlessed) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "list_empty.snap";
  fs::remove(snap);
  const suite::SuiteOutcome varying =
      run_on_alt("random-on-stderr", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, "present");
  EXPECT_EQ(varying.exit_code, 1);
  const std::string& message = varying.cases.at("golden_list_empty").message;
  EXPECT_TRUE(message.starts_with("the tool's output differed between runs of the case, so " + snap.string() +
                                  " was not written; put [..] where a line varies"))
      << message;
  EXPECT_NE(message.find("\n-  request "), std::string::npos) << message;
  EXPECT_NE(message.find("\n+  request "), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(snap));

  // Told to run it no more, the update writes what the one run gave.
  const suite::SuiteOutcome once = run_on_alt(
      "random-on-stderr", {"--update-golden", "--snapshot-runs=0", "--gtest_filter=live.golden_list_empty"}, "present");
  EXPECT_EQ(once.exit_code, 0) << once.out;
  ASSERT_TRUE(fs::exists(snap));

  // With [..] where it varies, a change elsewhere is blessed, the [..] kept:
  // the runs again are held to what would be written.
  std::string text = live::read_file(snap);
  const std::size_t request = text.find("  request ");
  ASSERT_NE(request, std::string::npos) << text;
  text.replace(request, text.find('\n', request) - request, "  request [..]");
  const std::string hint = "  No online live agents. Pass --all to include offline.\n";
  ASSERT_NE(text.find(hint), std::string::npos) << text;
  text.erase(text.find(hint), hint.size());
  live::write_file(snap, text);
  const suite::SuiteOutcome kept =
      run_on_alt("random-on-stderr", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, "present");
  EXPECT_EQ(kept.exit_code, 0) << kept.out;
  const std::string blessed = live::read_file(snap);
  EXPECT_NE(blessed.find("  request [..]\n"), std::string::npos) << blessed;
  EXPECT_NE(blessed.find(hint), std::string::npos) << blessed;
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// What the tool does to its home is blessed only when every run does the
// same: a file named by chance is refused, naming it, with what to do.
TEST(FaultTable, AHomeThatVariesIsNotBlessed) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "list_empty.snap";
  fs::remove(snap);
  const suite::SuiteOutcome varying =
      run_on_alt("file-named-by-chance", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, "present");
  EXPECT_EQ(varying.exit_code, 1);
  const std::string& message = varying.cases.at("golden_list_empty").message;
  EXPECT_TRUE(message.starts_with("what the tool did to its home differed between runs of the case, so " +
                                  snap.string() + " was not written: cache-"))
      << message;
  EXPECT_NE(message.find("put [..] where its path or a line of its content varies"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(snap));

  // With [..] in the path, it is blessed and then holds.
  ASSERT_EQ(run_on_alt("file-named-by-chance",
                       {"--update-golden", "--snapshot-runs=0", "--gtest_filter=live.golden_list_empty"}, "present")
                .exit_code,
            0);
  std::string text = live::read_file(snap);
  const std::size_t name = text.find("created file cache-");
  ASSERT_NE(name, std::string::npos) << text;
  text.replace(name, text.find('\n', name) - name, "created file cache-[..]");
  live::write_file(snap, text);
  const suite::SuiteOutcome kept =
      run_on_alt("file-named-by-chance", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, "present");
  EXPECT_EQ(kept.exit_code, 0) << kept.out;
  EXPECT_EQ(live::read_file(snap), text);
  EXPECT_EQ(run_on_alt("file-named-by-chance", {"--gtest_filter=live.golden_list_empty"}, "require").exit_code, 0);
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// A home larger than a reading may take fails its case, saying which limit,
// before anything is compared or written.
TEST(FaultTable, AHomePastItsReadingLimitsSaysSo) {
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "list_empty.snap";
  struct Case {
    const char* option;
    const char* update;
    std::string says;
  };
  const std::string kNotCompared = "what the tool did to its home was not compared with its snapshot " + snap.string();
  const Case cases[] = {
      {"--max-home-entries=1", "",
       kNotCompared + ": before the run, its home held more entries than one reading takes (--max-home-entries=1)"},
      {"--max-home-bytes=2", "",
       kNotCompared +
           ": before the run, its home's files held more bytes than one reading takes (2 bytes, --max-home-bytes)"},
      {"--max-home-entries=1", "--update-golden",
       kNotCompared +
           ": before the run, its home held more entries than one reading takes (--max-home-entries=1), so " +
           snap.string() + " was not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.option, c.update));
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    if (*c.update != '\0') fs::remove(snap);
    std::vector<std::string> args = {c.option, "--gtest_filter=live.golden_list_empty"};
    if (*c.update != '\0') args.emplace_back(c.update);
    const suite::SuiteOutcome run = run_on_alt("", args, "present");
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_TRUE(run.cases.contains("golden_list_empty")) << run.out;
    EXPECT_EQ(run.cases.at("golden_list_empty").message, c.says);
  }
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

#if !defined(_WIN32)
// The suite fixes the mask files are made with, so that a snapshot's modes
// hold on every machine: blessed under one umask, it passes under others.
TEST(FaultTable, TheHomesModesDoNotDependOnTheUmask) {
  struct Umask {
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
  };
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path snap = fs::path(ALT_GOLDEN_DIR).make_preferred() / "list_empty.snap";
  fs::remove(snap);
  {
    const Umask mask(077);
    ASSERT_EQ(
        run_on_alt("stray-file", {"--update-golden", "--gtest_filter=live.golden_list_empty"}, "present").exit_code, 0);
  }
  EXPECT_NE(live::read_file(snap).find("  created file vek.log\n    mode 644\n"), std::string::npos)
      << live::read_file(snap);
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    const Umask scoped(mask);
    const suite::SuiteOutcome run = run_on_alt("stray-file", {"--gtest_filter=live.golden_list_empty"}, "require");
    EXPECT_EQ(run.exit_code, 0) << run.out;
  }
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}
#endif

}  // namespace

#include "suite/snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace live {
namespace {

SnapshotRun run_of(std::string_view out, std::string_view err, int32_t exit_code = 0) {
  SnapshotRun run;
  run.command = "vek live list";
  run.exit_code = exit_code;
  run.out = out;
  run.err = err;
  run.redactions = {{"/tmp/vek-live-Ab12Cd", "[HOME]"}};
  run.pid = "4242";
  return run;
}

std::string snapshot(std::string_view out_section, std::string_view err_section, int32_t exit_code = 0) {
  return "command: for the reader\nexit code: " + std::to_string(exit_code) + "\n" + std::string(out_section) +
         std::string(err_section);
}

// What a snapshot lets pass and what it must not.
TEST(Snapshot, MatchesWhatItShouldAndNothingElse) {
  struct Case {
    const char* name;
    std::string out, err;
    std::string snap;
    bool matches;
  };
  const std::string kJson = "--- stdout (json)\n  {\n    \"id\": \"doyle\",\n    \"kind\": \"auto\"\n  }\n";
  const Case cases[] = {
      {"the same", "a\n", "b\n", snapshot("--- stdout\n  a\n", "--- stderr\n  b\n"), true},
      {"member order", R"({"kind":"auto","id":"doyle"})", "", snapshot(kJson, "--- stderr\n"), true},
      {"numbers by value", R"({"n":1.0})", "", snapshot("--- stdout (json)\n  {\"n\": 1}\n", "--- stderr\n"), true},
      {"the home's path", "in /tmp/vek-live-Ab12Cd/repo\n", "",
       snapshot("--- stdout\n  in [HOME]/repo\n", "--- stderr\n"), true},
      {"the suite's pid, a whole number only", "pid 4242 of 14242\n", "",
       snapshot("--- stdout\n  pid [PID] of 14242\n", "--- stderr\n"), true},
      {"[..] within a line", "took 12 ms\n", "", snapshot("--- stdout\n  took [..] ms\n", "--- stderr\n"), true},
      {"... for lines", "a\nb\nc\nd\n", "", snapshot("--- stdout\n  a\n  ...\n  d\n", "--- stderr\n"), true},
      {"... for no line", "a\nd\n", "", snapshot("--- stdout\n  a\n  ...\n  d\n", "--- stderr\n"), true},
      {"a JSON value [..]", R"({"id":7,"kind":"auto"})", "",
       snapshot("--- stdout (json)\n  {\"id\": \"[..]\", \"kind\": \"auto\"}\n", "--- stderr\n"), true},
      {"extra members allowed by ...", R"({"id":"doyle","kind":"auto","x":1})", "",
       snapshot("--- stdout (json)\n  {\"kind\": \"auto\", \"...\": \"[..]\"}\n", "--- stderr\n"), true},
      {"an extra stderr line", "a\n", "b\nsecret=1\n", snapshot("--- stdout\n  a\n", "--- stderr\n  b\n"), false},
      {"an extra JSON member", R"({"id":"doyle","kind":"auto","debug":true})", "", snapshot(kJson, "--- stderr\n"),
       false},
      {"a missing JSON member", R"({"kind":"auto"})", "", snapshot(kJson, "--- stderr\n"), false},
      {"a changed word", "No online agents.\n", "", snapshot("--- stdout\n  No live agents.\n", "--- stderr\n"), false},
      {"a lost final line end", "a", "", snapshot("--- stdout\n  a\n", "--- stderr\n"), false},
      {"a line end too many", "a\n", "", snapshot("--- stdout\n  a (no-eol)\n", "--- stderr\n"), false},
      {"another exit code", "", "", snapshot("--- stdout\n", "--- stderr\n", 1), false},
      {"a JSON snapshot, text output", "not json\n", "", snapshot(kJson, "--- stderr\n"), false},
      {"[..] does not cross lines", "a\nb\n", "", snapshot("--- stdout\n  a[..]b\n", "--- stderr\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapshotRun run = run_of(c.out, c.err, 0);
    EXPECT_EQ(compare_snapshot(c.snap, run).matches, c.matches);
  }
}

// Any bytes come back as they were: written, then compared with themselves.
TEST(Snapshot, OddBytesRoundTrip) {
  // clang-format off
  const std::string streams[] = {
      "",        "\n",        "no end",          "crlf\r\n",     std::string("nul\0byte\n", 9),
      "\xFF\xFE bad\n", "tab\there\n", "trailing space \n", "[..] literal\n", "...\n",
      "ends (esc)\n", "ends (no-eol)", "back\\slash\n", "\x1B[31mred\x1B[0m\n", "\n\n\n",
  };
  // clang-format on
  for (const std::string& bytes : streams) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const SnapshotRun run = run_of(bytes, bytes);
    const std::string file = render_snapshot(run);
    EXPECT_TRUE(compare_snapshot(file, run).matches) << file;
    // And nothing else matches it: one byte more fails.
    const std::string more = bytes + "x";
    EXPECT_FALSE(compare_snapshot(file, run_of(more, bytes)).matches) << file;
  }
  EXPECT_EQ(render_snapshot(run_of("a\r\nb", "")),
            "command: vek live list\nexit code: 0\n--- stdout\n  a\\r (esc)\n  b (no-eol)\n--- stderr\n");
}

// An update writes the new output, keeping each hand-written wildcard where
// the output still matches it.
TEST(Snapshot, UpdatesKeepWildcardsThatStillMatch) {
  const std::string text = snapshot("--- stdout\n  took [..] ms\n  ...\n  done\n", "--- stderr\n  old warning\n");
  const SnapshotComparison compared = compare_snapshot(text, run_of("took 9 ms\nx\ny\ndone\nnew line\n", ""));
  EXPECT_FALSE(compared.matches);
  EXPECT_EQ(
      compared.updated,
      "command: vek live list\nexit code: 0\n--- stdout\n  took [..] ms\n  ...\n  done\n  new line\n--- stderr\n");

  const std::string json =
      snapshot("--- stdout (json)\n  {\"id\": \"[..]\", \"kind\": \"auto\", \"...\": \"[..]\"}\n", "--- stderr\n");
  const SnapshotComparison updated_json = compare_snapshot(json, run_of(R"({"id":3,"kind":"pick","x":1})", ""));
  EXPECT_FALSE(updated_json.matches);
  EXPECT_EQ(updated_json.json_differences, "  kind: \"pick\", the snapshot has \"auto\"\n");
  EXPECT_NE(updated_json.updated.find("\"id\": \"[..]\""), std::string::npos) << updated_json.updated;
  EXPECT_NE(updated_json.updated.find("\"...\": \"[..]\""), std::string::npos) << updated_json.updated;
  EXPECT_NE(updated_json.updated.find("\"kind\": \"pick\""), std::string::npos) << updated_json.updated;
}

// What a tool prints can never crash the comparison, nor write wildcards
// that would let other output pass.
TEST(Snapshot, HostileAnswersAreHeldAsText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_file = render_snapshot(run_of(deep, ""));
  EXPECT_NE(deep_file.find("--- stdout\n  [[["), std::string::npos);
  EXPECT_TRUE(compare_snapshot(deep_file, run_of(deep, "")).matches);

  const std::string sly = R"({"id":"doyle","note":"[..]","...":"x"})";
  const std::string sly_file = render_snapshot(run_of(sly, ""));
  EXPECT_NE(sly_file.find("--- stdout\n  " + std::string(sly) + " (esc) (no-eol)\n"), std::string::npos) << sly_file;
  EXPECT_TRUE(compare_snapshot(sly_file, run_of(sly, "")).matches);
  EXPECT_FALSE(compare_snapshot(sly_file, run_of(R"({"id":"doyle","note":{"x":1},"extra":true})", "")).matches);

  // The suite's pid as a JSON number, too, and the pid and the home in a
  // member's name: the same snapshot holds for another pid and home.
  EXPECT_NE(render_snapshot(run_of(R"({"pid":4242,"n":42})", "")).find("\"pid\": \"[PID]\""), std::string::npos);
  const std::string named = render_snapshot(run_of(R"({"by_pid":{"4242":"doyle"},"/tmp/vek-live-Ab12Cd/repo":1})", ""));
  EXPECT_NE(named.find("\"[PID]\": \"doyle\""), std::string::npos) << named;
  EXPECT_NE(named.find("\"[HOME]/repo\": 1"), std::string::npos) << named;
  SnapshotRun other = run_of(R"({"by_pid":{"5300":"doyle"},"/tmp/vek-live-Zz99Yy/repo":1})", "");
  other.pid = "5300";
  other.redactions = {{"/tmp/vek-live-Zz99Yy", "[HOME]"}};
  EXPECT_TRUE(compare_snapshot(named, other).matches);
  // Two names that redact alike would lose a member: held as text instead.
  const std::string clash = R"({"/tmp/vek-live-Ab12Cd":"a","[HOME]":"b"})";
  const std::string clash_file = render_snapshot(run_of(clash, ""));
  EXPECT_NE(clash_file.find("--- stdout\n  {\"[HOME]\":\"a\",\"[HOME]\":\"b\"} (no-eol)\n"), std::string::npos)
      << clash_file;
  EXPECT_FALSE(compare_snapshot(clash_file, run_of(R"({"/tmp/vek-live-Ab12Cd":"changed","[HOME]":"b"})", "")).matches);
}

TEST(Snapshot, AFileThatIsNotASnapshotSaysWhy) {
  EXPECT_THROW(compare_snapshot("exit code: x\n--- stdout\n--- stderr\n", run_of("", "")), std::invalid_argument);
  EXPECT_THROW(compare_snapshot("exit code: 0\n--- stdout\nunindented\n--- stderr\n", run_of("", "")),
               std::invalid_argument);
  EXPECT_THROW(compare_snapshot("exit code: 0\n--- stdout\n  bad \\q escape (esc)\n--- stderr\n", run_of("", "")),
               std::invalid_argument);
}

}  // namespace
}  // namespace live

/*
 * Checks the snapshot format from both ends: rendering a run as text, and comparing a stored text
 * with a run. Small builders make runs and texts by hand, so no tool is started here. A comparison
 * tells whether the text matches, what differs, and what an updated text would be, with the
 * wildcards that still hold kept in place; a text that cannot be parsed throws instead. The first
 * tests cover the exit code and the output streams, the later ones the section that lists changes
 * to the home.
 */
#include "suite/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace live {
namespace {

// Fixes the command, home path and pid, so that expected texts can be written out in full:
// /tmp/vek-live-Ab12Cd shows as [HOME] and 4242 as [PID]. It sets no home changes, which means
// that no home was read.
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

// The caller's sections bring their own marker lines and two-space indents. The command here
// differs from the one run_of sets, yet rows match: that line is not compared.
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
  // The pid is replaced as a whole number, so the 4242 inside 14242 stays. [..] covers text within
  // one line, while a line of ... takes several lines or none. A last line without its line end
  // needs the mark (no-eol), so "a" and "a\n" are told apart in both directions. JSON is compared
  // by value: member order and 1.0 against 1 do not matter, but an extra member fails unless a
  // "..." member allows it.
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
  // The \r before the first line end is written as a visible escape and its line marked (esc); b
  // has no line end and is marked (no-eol); the empty stderr leaves just its marker line.
  EXPECT_EQ(render_snapshot(run_of("a\r\nb", "")),
            "command: vek live list\nexit code: 0\n--- stdout\n  a\\r (esc)\n  b (no-eol)\n--- stderr\n");
}

// An update writes the new output, keeping each hand-written wildcard where
// the output still matches it.
TEST(Snapshot, UpdatesKeepWildcardsThatStillMatch) {
  const std::string text = snapshot("--- stdout\n  took [..] ms\n  ...\n  done\n", "--- stderr\n  old warning\n");
  // 9 falls under [..], and x and y under the ... line, so both wildcards survive. "new line" has
  // no counterpart and is added, and "old warning" goes because stderr is now empty. The command
  // line is rewritten from the run.
  const SnapshotComparison compared = compare_snapshot(text, run_of("took 9 ms\nx\ny\ndone\nnew line\n", ""));
  EXPECT_FALSE(compared.matches);
  EXPECT_EQ(
      compared.updated,
      "command: vek live list\nexit code: 0\n--- stdout\n  took [..] ms\n  ...\n  done\n  new line\n--- stderr\n");

  const std::string json =
      snapshot("--- stdout (json)\n  {\"id\": \"[..]\", \"kind\": \"auto\", \"...\": \"[..]\"}\n", "--- stderr\n");
  // id 3 meets its wildcard and x falls under the "..." member, which leaves kind as the one
  // difference to report.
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
  // Balanced, so valid JSON, but nested 100000 deep: code that recurses once per level could run
  // out of stack. The marker expected below has no (json), so the output was kept as text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_file = render_snapshot(run_of(deep, ""));
  EXPECT_NE(deep_file.find("--- stdout\n  [[["), std::string::npos);
  EXPECT_TRUE(compare_snapshot(deep_file, run_of(deep, "")).matches);

  // Valid JSON that contains the wildcards itself. Stored as a JSON snapshot, its note would match
  // anything and its "..." would let extra members pass, as the last comparison on it tries.
  const std::string sly = R"({"id":"doyle","note":"[..]","...":"x"})";
  const std::string sly_file = render_snapshot(run_of(sly, ""));
  // The (esc) mark makes the line literal, so its [..] is no wildcard.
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
  // The pid and the redactions both have to be replaced: run_of set them for the first home, which
  // would leave 5300 and the new path as they are.
  other.pid = "5300";
  other.redactions = {{"/tmp/vek-live-Zz99Yy", "[HOME]"}};
  EXPECT_TRUE(compare_snapshot(named, other).matches);
  // Two names that redact alike would lose a member: held as text instead.
  const std::string clash = R"({"/tmp/vek-live-Ab12Cd":"a","[HOME]":"b"})";
  const std::string clash_file = render_snapshot(run_of(clash, ""));
  EXPECT_NE(clash_file.find("--- stdout\n  {\"[HOME]\":\"a\",\"[HOME]\":\"b\"} (no-eol)\n"), std::string::npos)
      << clash_file;
  // Changes the first of the two values, which a parser keeping the last of two equal names would
  // lose; the text form still notices.
  EXPECT_FALSE(compare_snapshot(clash_file, run_of(R"({"/tmp/vek-live-Ab12Cd":"changed","[HOME]":"b"})", "")).matches);
}

// Throwing tells a damaged file apart from output that merely differs. The three texts have an
// exit code that is no number, a body line without its indent, and an escape the format does not
// know.
TEST(Snapshot, AFileThatIsNotASnapshotSaysWhy) {
  EXPECT_THROW(compare_snapshot("exit code: x\n--- stdout\n--- stderr\n", run_of("", "")), std::invalid_argument);
  EXPECT_THROW(compare_snapshot("exit code: 0\n--- stdout\nunindented\n--- stderr\n", run_of("", "")),
               std::invalid_argument);
  EXPECT_THROW(compare_snapshot("exit code: 0\n--- stdout\n  bad \\q escape (esc)\n--- stderr\n", run_of("", "")),
               std::invalid_argument);
}

// ---- the home section ----------------------------------------------------

TreeEntry file_entry(std::string path, std::string content, std::uint32_t mode = 0644) {
  TreeEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::file;
  entry.mode = mode;
  // Size and hash must be taken before content is moved from below; afterwards they would describe
  // other bytes.
  entry.size = content.size();
  entry.hash = fnv1a64(content);
  entry.content = std::move(content);
  return entry;
}

TreeEntry dir_entry(std::string path, std::uint32_t mode = 0755) {
  TreeEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::directory;
  entry.mode = mode;
  return entry;
}

TreeEntry link_entry(std::string path, std::string target) {
  TreeEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::link;
  entry.mode = 0777;
  entry.target = std::move(target);
  return entry;
}

// No before means created, no after means removed, and both mean changed. The braces matter in
// these helpers: their elements are evaluated left to right, so the path is copied before its
// entry is moved from.
TreeChange created(TreeEntry after) { return {after.path, std::nullopt, std::move(after)}; }
TreeChange removed(TreeEntry before) { return {before.path, std::move(before), std::nullopt}; }
TreeChange changed(TreeEntry before, TreeEntry after) { return {after.path, std::move(before), std::move(after)}; }

// An empty list still gives a non-null home_changes: the home was read and nothing changed. That
// renders as "--- home (unchanged)", while a run straight from run_of gets no section.
SnapshotRun home_run(std::vector<TreeChange> changes) {
  SnapshotRun run = run_of("", "");
  run.home_changes = std::make_shared<const std::vector<TreeChange>>(std::move(changes));
  return run;
}

const std::string kHead = "command: vek live list\nexit code: 0\n--- stdout\n--- stderr\n";

// Every kind of change, as the section writes it, and read back as a match.
TEST(SnapshotHome, WritesEachChangeAndReadsItBack) {
  // Stands for a file whose content was not kept: with content cleared, the section has to fall
  // back on size and hash. 1 << 20 is the 1048576 bytes expected below, and the hash starts with a
  // zero digit, which must survive in the 16 digits written.
  TreeEntry large = file_entry("big.bin", "");
  large.size = 1 << 20;
  large.hash = 0x0123456789abcdefULL;
  large.content.reset();
  const SnapshotRun run = home_run({
      created(file_entry(".claude/LIVE_AGENT_IDS.json", R"({"ids":[{"id":"fork1"}],"home":"/tmp/vek-live-Ab12Cd"})")),
      created(dir_entry(".kiv/new")),
      created(file_entry(".kiv/new/context.md", "copied\r\ncontext")),
      created(link_entry(".kiv/current", "/tmp/vek-live-Ab12Cd/.kiv/new")),
      created(file_entry("empty", "")),
      created(file_entry("nul", std::string("a\0b", 3))),
      created(large),
      removed(file_entry("gone.md", "x")),
      changed(file_entry("mode", "x"), file_entry("mode", "x", 0600)),
      changed(file_entry("retyped", "x"), dir_entry("retyped")),
      changed(file_entry("text", "old\n"), file_entry("text", "new\n")),
  });
  // Entries follow the order of the list above, not that of their paths. A changed entry states
  // what differs: "mode" shows no content, "text" shows no mode, and "retyped" names its old type.
  // JSON content is laid out again with sorted names, home before ids. A file with a NUL byte is
  // given by size and hash, and the hash is computed here so that no digits need copying in.
  const std::string expected = kHead + R"(--- home
  created file .claude/LIVE_AGENT_IDS.json
    mode 644
    content (json)
      {
        "home": "[HOME]",
        "ids": [
          {
            "id": "fork1"
          }
        ]
      }
  created directory .kiv/new
    mode 755
  created file .kiv/new/context.md
    mode 644
    content
      copied\r (esc)
      context (no-eol)
  created link .kiv/current
    target [HOME]/.kiv/new
  created file empty
    mode 644
    content (empty)
  created file nul
    mode 644
    content 3 bytes, fnv1a64 )" +
                               fmt::format("{:016x}", fnv1a64(std::string("a\0b", 3))) + R"(
  created file big.bin
    mode 644
    content 1048576 bytes, fnv1a64 0123456789abcdef
  removed file gone.md
  changed file mode
    mode 600 (was 644)
  changed directory retyped
    was file
    mode 755
  changed file text
    content
      new
)";
  const std::string rendered = render_snapshot(run);
  EXPECT_EQ(rendered, expected);
  // Equal text alone would not show that the reader accepts what the renderer writes.
  const SnapshotComparison compared = compare_snapshot(rendered, run);
  EXPECT_TRUE(compared.matches) << compared.home_differences;
  EXPECT_EQ(render_snapshot(home_run({})), kHead + "--- home (unchanged)\n");
  // No home read (a unit of the suite's own): no section, none compared.
  EXPECT_EQ(render_snapshot(run_of("", "")), kHead);
}

// What the section lets pass, what it does not, and what a failure says.
TEST(SnapshotHome, MatchesWhatItShouldAndSaysWhatDiffers) {
  struct Case {
    const char* name;
    std::vector<TreeChange> changes;
    std::string section;
    std::string differences;  ///< empty: matches
  };
  // Each difference names the path, what the run did and what the snapshot says. Modes are octal,
  // so 0400 reads 400. [..] works in paths too: cache-12345 meets cache-[..]. In the last row
  // nothing changed, yet it fails, because a run whose home was read needs a section that says so.
  const Case cases[] = {
      {"unchanged", {}, "--- home (unchanged)\n", ""},
      {"a stray file",
       {created(file_entry("vek.log", "ran\n"))},
       "--- home (unchanged)\n",
       "  vek.log: created (file, mode 644); the snapshot does not list it\n"},
      {"a change that did not happen",
       {},
       "--- home\n  removed file .kiv/x.md\n",
       "  .kiv/x.md: unchanged; the snapshot has it removed (file)\n"},
      {"another mode",
       {changed(file_entry("f", "x"), file_entry("f", "x", 0400))},
       "--- home\n  changed file f\n    mode 600 (was 644)\n",
       "  f: mode changed from 644 to 400; the snapshot has mode changed from 644 to 600\n"},
      {"a path with [..]",
       {created(file_entry("cache-12345", ""))},
       "--- home\n  created file cache-[..]\n    mode 644\n    content (empty)\n",
       ""},
      {"content with [..] and ...",
       {created(file_entry("log", "took 5 ms\na\nb\nend\n"))},
       "--- home\n  created file log\n    mode 644\n    content\n      took [..] ms\n      ...\n      end\n",
       ""},
      {"other content",
       {created(file_entry("log", "took 5 ms\n"))},
       "--- home\n  created file log\n    mode 644\n    content\n      took 6 ms\n",
       "  log: created (file, mode 644), its content other than the snapshot's\n"},
      {"JSON in any member order",
       {created(file_entry("a.json", R"({"b":1,"a":[2]})"))},
       "--- home\n  created file a.json\n    mode 644\n    content (json)\n      {\"a\": [2], \"b\": \"[..]\"}\n",
       ""},
      {"no home section",
       {},
       "",
       "  the snapshot has no home section: it does not say what the tool did to its home\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapshotComparison compared =
        compare_snapshot(snapshot("--- stdout\n", "--- stderr\n" + c.section), home_run(c.changes));
    // An empty differences text is how a row expects a match, so the verdict and the report are
    // held to agree.
    EXPECT_EQ(compared.matches, c.differences.empty());
    EXPECT_EQ(compared.home_differences, c.differences);
  }
}

// An update keeps the section's wildcards where the run still matches them.
TEST(SnapshotHome, UpdatesKeepItsWildcards) {
  const std::string text = snapshot("--- stdout\n",
                                    "--- stderr\n--- home\n  created file cache-[..]\n    mode 644\n"
                                    "    content\n      at [..]\n      old\n"
                                    "  created file r.json\n    mode 644\n    content (json)\n"
                                    "      {\"t\": \"[..]\", \"n\": 1}\n");
  // cache-9 still meets cache-[..] and "at 12:00" meets "at [..]", so both stay as written while
  // old becomes new. In r.json, n goes from 1 to 2 and t keeps its wildcard.
  const SnapshotComparison compared =
      compare_snapshot(text, home_run({created(file_entry("cache-9", "at 12:00\nnew\n")),
                                       created(file_entry("r.json", R"({"t":"now","n":2})"))}));
  EXPECT_FALSE(compared.matches);
  // n now comes before t, though the old text had t first: updated JSON is laid out afresh with
  // sorted names.
  EXPECT_EQ(compared.updated, kHead +
                                  "--- home\n  created file cache-[..]\n    mode 644\n    content\n      at [..]\n"
                                  "      new\n  created file r.json\n    mode 644\n    content (json)\n      {\n"
                                  "        \"n\": 2,\n        \"t\": \"[..]\"\n      }\n");
}

TEST(SnapshotHome, ASectionThatCannotBeReadSaysWhy) {
  // In turn: an unknown type, an unknown kind of change, a detail before any entry, a mode that is
  // not octal, an unknown detail, a hash under another name, JSON that does not close, and an
  // entry below a marker that says unchanged.
  const char* bad[] = {
      "--- home\n  created thing x\n",
      "--- home\n  renamed file x\n",
      "--- home\n    mode 644\n",
      "--- home\n  created file x\n    mode 9\n",
      "--- home\n  created file x\n    colour red\n",
      "--- home\n  created file x\n    content 3 bytes, md5 ab\n",
      "--- home\n  created file x\n    content (json)\n      {\n",
      "--- home (unchanged)\n  created file x\n",
  };
  for (const char* section : bad) {
    SCOPED_TRACE(section);
    EXPECT_THROW(compare_snapshot(snapshot("--- stdout\n", std::string("--- stderr\n") + section), home_run({})),
                 std::invalid_argument);
  }
  // Before stderr, the section is a stream's line.
  EXPECT_THROW(compare_snapshot("exit code: 0\n--- home\n--- stdout\n--- stderr\n", home_run({})),
               std::invalid_argument);
}

}  // namespace
}  // namespace live

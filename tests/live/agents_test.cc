/*
 * Tests the helpers that set up agents for the live cases. Timestamps are checked against fixed
 * dates and by a round trip through the parser and the formatter; registry and info texts are
 * compared in full, since the tool reads them as files. The file tests each work in their own
 * scratch home and read back what was written, including the ways in which the checks have to
 * fail.
 */
#include "live/agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "live/check.h"
#include "live/contexts.h"
#include "live/home.h"
#include "live/json.h"
#include "system/files.h"

namespace live {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days is midnight UTC, so the local time zone plays no part. Hours and minutes convert to
// milliseconds implicitly, as in 14h + 650ms.
system_clock::time_point utc(year_month_day date, milliseconds time_of_day) {
  return system_clock::time_point(sys_days(date)) + time_of_day;
}

TEST(FormatTimestamp, DropsFractionsAndCrossesBoundaries) {
  struct Case {
    system_clock::time_point now;
    const char* deployah;
    const char* doyle;
    const char* todlando;
  };
  // The last row crosses a leap day: from 1 March 2024, 24 hours back is 29 February and five days
  // back is 25 February.
  const Case cases[] = {
      // 14:00:00.650 on 10 May 2026: the fraction is dropped, never carried.
      {utc(2026y / May / 10, 14h + 650ms), "2026-05-05T14:00:00Z", "2026-05-10T11:00:00Z", "2026-05-09T14:00:00Z"},
      // 01:00 on 3 January 2027: back into the previous year.
      {utc(2027y / January / 3, 1h), "2026-12-29T01:00:00Z", "2027-01-02T22:00:00Z", "2027-01-02T01:00:00Z"},
      {utc(2024y / March / 1, 999ms), "2024-02-25T00:00:00Z", "2024-02-29T21:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deployah);
    const ThreeAgentTimes t = three_agent_times(c.now);
    EXPECT_EQ(t.deployah, c.deployah);
    EXPECT_EQ(t.doyle, c.doyle);
    EXPECT_EQ(t.todlando, c.todlando);
  }
  // Rounding up would carry through seconds, minutes and hours into 11 May.
  EXPECT_EQ(format_timestamp(utc(2026y / May / 10, 23h + 59min + 59s + 999ms)), "2026-05-10T23:59:59Z");
}

TEST(ParseTimestamp, TakesExactlyTheRegistrysForm) {
  for (const char* text : {"2026-05-10T14:00:00Z", "2024-02-29T23:59:59Z", "1970-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    const std::optional<sys_seconds> t = parse_timestamp(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_timestamp(*t), text);
  }
  // Compared with a value built without format_timestamp, because the round trip above would miss
  // an error that both directions share.
  EXPECT_EQ(parse_timestamp("2026-05-10T14:00:00Z"), sys_days(2026y / May / 10) + 14h);
  // The texts fail at different steps: 2026-5-10T14:00:00Z is one character short,
  // +026-05-10T14:00:00Z has the right length but no digit in front, and 2026-02-30 has the right
  // shape but is no date.
  for (const char* text :
       {"", "2026-05-10T14:00:00", "2026-05-10 14:00:00Z", "2026-05-10T14:00:00z", "2026-05-10T14:00:00.5Z",
        "2026-5-10T14:00:00Z", "+026-05-10T14:00:00Z", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-05-10T24:00:00Z", "2026-05-10T14:60:00Z", "2026-05-10T14:00:60Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_timestamp(text).has_value());
  }
}

TEST(ThreeAgentRegistry, FillsTheSlotsInRegistryOrder) {
  // The fields are filled as doyle, todlando, deployah, while the text lists deployah first. Three
  // different times make a swapped slot visible.
  const ThreeAgentTimes t{"2026-05-10T11:00:00Z", "2026-05-09T14:00:00Z", "2026-05-05T14:00:00Z"};
  const std::string text = three_agent_registry(t);
  EXPECT_EQ(text, R"({"version":2,"ids":[{"id":"deployah","last_active":"2026-05-05T14:00:00Z"},)"
                  R"({"id":"doyle","last_active":"2026-05-10T11:00:00Z"},)"
                  R"({"id":"todlando","last_active":"2026-05-09T14:00:00Z"}],"last_used":"doyle"})");
  EXPECT_EQ(text.size(), 203u);
}

TEST(AgentInfo, NamesTheProcessAsAPlainNumber) {
  const std::string info = agent_info(812);
  EXPECT_EQ(info.size(), 174u);
  // A quoted pid would parse as a string and not equal 812.
  EXPECT_EQ(Json::parse(info)["pid"], 812);
  EXPECT_EQ(info, R"({"vek_id":"doyle","started":"2026-05-10T14:00:00Z","mode":"test","pid":812,"session_id":"sess-1",)"
                  R"("state":"live","parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null})");
}

TEST(WriteLiveDoyle, WritesReadyThenInfo) {
  IsolatedHome home;  // an empty scratch directory
  write_live_doyle(home.path());
  const auto dir = home.path() / ".kiv/vekery/doyle";
  EXPECT_EQ(read_file(dir / "ready"), "");
  // Pins the recorded pid to the process running this test.
  EXPECT_EQ(read_file(dir / "info.json"), agent_info(::getpid()));
}

TEST(WriteAgentRegistry, WritesExactlyTheTextAndReplacesIt) {
  IsolatedHome home;  // an empty scratch directory
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, "a much longer first text");
  // The second write has to replace the first. Appending would leave 24 + 93 = 117 bytes, not 93.
  write_agent_registry(repo, kOneAgentRegistry);
  const std::string written = read_file(repo / ".claude/LIVE_AGENT_IDS.json");
  EXPECT_EQ(written, kOneAgentRegistry);
  EXPECT_EQ(written.size(), 93u);
  EXPECT_EQ(written.back(), '}');
}

TEST(ReadAgentRegistry, ParsesWhatIsThereAndFailsWithoutIt) {
  IsolatedHome home;  // an empty scratch directory
  const std::filesystem::path repo = home.path() / "repo";
  // Has to come before the first write, while there is no registry to find. The next step leaves
  // one with unfinished JSON.
  EXPECT_THROW(read_agent_registry(repo), CaseFailure);
  write_agent_registry(repo, "{\"version\":2,");
  EXPECT_THROW(read_agent_registry(repo), CaseFailure);
  write_agent_registry(repo, kOneAgentRegistry);
  EXPECT_EQ(read_agent_registry(repo), Json::parse(kOneAgentRegistry));
}

TEST(StoredContext, WrittenWhereTheToolKeepsIt) {
  IsolatedHome home;  // an empty scratch directory
  // The length is given because of the null byte: without it the string would end after three
  // characters. The line ending and the 0xFF byte would expose any translation on the way to disk.
  const std::string bytes("a\r\n\0\xFF", 5);
  write_stored_context(home.path(), "doyle", bytes);
  EXPECT_EQ(context_path(home.path(), "doyle"), home.path() / ".kiv/psyches/tracked/agents/doyle/live_context.md");
  EXPECT_EQ(read_file(context_path(home.path(), "doyle")), bytes);
  check_file_holds(context_path(home.path(), "doyle"), bytes, "holds");
  // The expected text is the first byte of the five stored, so matching a prefix is not enough.
  EXPECT_THROW(check_file_holds(context_path(home.path(), "doyle"), "a", "differs"), CaseFailure);
  EXPECT_THROW(check_file_holds(context_path(home.path(), "ghost"), "", "missing"), CaseFailure);
  check_no_file(context_path(home.path(), "ghost"), "missing");
  EXPECT_THROW(check_no_file(context_path(home.path(), "doyle"), "there"), CaseFailure);
}

}  // namespace
}  // namespace live

#include "live/agents.h"

#include <gtest/gtest.h>

#include <chrono>

#include "live/home.h"
#include "live/json.h"
#include "system/files.h"

namespace live {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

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
  EXPECT_EQ(format_timestamp(utc(2026y / May / 10, 23h + 59min + 59s + 999ms)), "2026-05-10T23:59:59Z");
}

TEST(ThreeAgentRegistry, FillsTheSlotsInRegistryOrder) {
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
  EXPECT_EQ(Json::parse(info)["pid"], 812);
  EXPECT_EQ(info, R"({"vek_id":"doyle","started":"2026-05-10T14:00:00Z","mode":"test","pid":812,"session_id":"sess-1",)"
                  R"("state":"live","parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null})");
}

TEST(WriteLiveDoyle, WritesReadyThenInfo) {
  IsolatedHome home;  // an empty scratch directory
  write_live_doyle(home.path());
  const auto dir = home.path() / ".kiv/vekery/doyle";
  EXPECT_EQ(read_file(dir / "ready"), "");
  EXPECT_EQ(read_file(dir / "info.json"), agent_info(::getpid()));
}

TEST(WriteAgentRegistry, WritesExactlyTheTextAndReplacesIt) {
  IsolatedHome home;  // an empty scratch directory
  const std::filesystem::path repo = home.path() / "repo";
  write_agent_registry(repo, "a much longer first text");
  write_agent_registry(repo, kOneAgentRegistry);
  const std::string written = read_file(repo / ".claude/LIVE_AGENT_IDS.json");
  EXPECT_EQ(written, kOneAgentRegistry);
  EXPECT_EQ(written.size(), 93u);
  EXPECT_EQ(written.back(), '}');
}

}  // namespace
}  // namespace live

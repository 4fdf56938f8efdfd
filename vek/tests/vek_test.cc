/*
 * Tests the building blocks in-process: id validation, timestamps, the registry's text form, the
 * choice of agent to offer, online detection and atomic file replacement. Most tests walk a table
 * of cases under SCOPED_TRACE, so a failure names its case. The pick tests pass in a fixed time
 * and a fake online lookup, which keeps their results independent of the clock and of running
 * processes. The online and write tests use real files in scratch directories, and a real child
 * process or a lowered resource limit where a condition cannot be faked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agents.h"
#include "files.h"
#include "ids.h"
#include "live/home.h"
#include "pick.h"
#include "registry.h"
#include "timestamps.h"

// POSIX leaves the declaration of environ to the program; posix_spawn below needs it to hand the
// child this process's environment.
extern char** environ;

namespace vek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A scratch directory removed with its contents.
using ScratchDir = live::IsolatedHome;

// The stream is a temporary, so it is flushed and closed before put returns and the code under
// test sees the full content.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The marker text keeps a missing file distinct from an empty one in comparisons.
std::string slurp(const fs::path& path) { return read_if_exists(path).value_or("<missing>"); }

// value() throws on a malformed literal, so a typo in a test's time fails that test instead of
// giving a wrong instant.
Seconds at(std::string_view text) { return parse_timestamp(text).value(); }

// The length limit is pinned from both sides: 64 characters pass and 65 fail. The id with an
// embedded NUL is built with an explicit length, since a plain literal would end at the NUL and
// become the valid id "a".
TEST(ValidId, RejectsAnythingThatCouldLeaveItsDirectory) {
  // clang-format off
  const std::pair<std::string, bool> cases[] = {
      {"doyle", true},           {"ghost-src", true},        {"a_b.c-9", true},
      {"A", true},               {std::string(64, 'x'), true},
      {"../etc/passwd", false},  {"a/b", false},             {".", false},
      {"..", false},             {".hidden", false},         {"", false},
      {std::string(65, 'x'), false}, {"a b", false},         {"a\\b", false},
      {"caf\xC3\xA9", false},    {std::string("a\0b", 3), false},
  };
  // clang-format on
  for (const auto& [id, valid] : cases) {
    // PrintToString quotes the id, which keeps the empty one and those with odd bytes recognisable
    // in the trace.
    SCOPED_TRACE(testing::PrintToString(id));
    EXPECT_EQ(valid_id(id), valid);
  }
}

TEST(Timestamps, ParseFormatAndAge) {
  EXPECT_EQ(format_timestamp(at("2026-05-10T14:00:00Z")), "2026-05-10T14:00:00Z");
  EXPECT_EQ(format_timestamp(at("2024-02-29T23:59:59Z")), "2024-02-29T23:59:59Z");
  // Each text breaks one rule: for example, February 30 has the right layout but is no calendar
  // date, and "+026" fills four characters with only three digits.
  for (std::string_view bad :
       {"", "2026-05-10 14:00:00Z", "2026-05-10T14:00:00", "2026-02-30T00:00:00Z", "2026-05-10T24:00:00Z",
        "2026-05-10T14:60:00Z", "+026-05-10T14:00:00Z", "2026-05-10T14:00:00.5Z"}) {
    EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
  }

  const Seconds now = at("2026-05-10T14:00:00Z");
  // clang-format off
  const std::pair<std::chrono::seconds, std::string> ages[] = {
      {0s, "0 seconds ago"},          {1s, "1 second ago"},       {59s, "59 seconds ago"},
      {60s, "1 minute ago"},          {3599s, "59 minutes ago"},  {3h, "3 hours ago"},
      {3h + 59min, "3 hours ago"},    {24h, "1 day ago"},         {5 * 24h + 1s, "5 days ago"},
      {-10s, "0 seconds ago"},  // a clock running behind the registry
  };
  // clang-format on
  for (const auto& [age, text] : ages) {
    // The age is subtracted from now, so -10s places the earlier time ten seconds after now and
    // must be clamped to 0.
    EXPECT_EQ(relative_age(now - age, now), text) << age.count();
  }
}

TEST(Registry, MalformedTextIsRefusedNamingFileAndProblem) {
  // The path need not exist: parse_registry is given the text and uses the path to name the file
  // in its message.
  const fs::path path = "/p/.claude/LIVE_AGENT_IDS.json";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "parse error"},
      {"{\"version\":2,", "parse error"},
      {"[]", "not a JSON object"},
      {"{\"version\":1,\"ids\":[]}", "\"version\" is not 2"},
      {"{\"version\":2,\"ids\":{}}", "\"ids\" is not an array"},
      {"{\"version\":2,\"ids\":[{\"last_active\":\"2026-05-10T14:00:00Z\"}]}", "without a string \"id\""},
      {"{\"version\":2,\"ids\":[{\"id\":\"../x\",\"last_active\":\"2026-05-10T14:00:00Z\"}]}",
       "invalid agent id \"../x\""},
      {"{\"version\":2,\"ids\":[{\"id\":\"a\",\"last_active\":\"2026-05-10T14:00:00Z\"},"
       "{\"id\":\"a\",\"last_active\":\"2026-05-10T14:00:00Z\"}]}",
       "listed twice"},
      {"{\"version\":2,\"ids\":[{\"id\":\"a\",\"last_active\":\"yesterday\"}]}", "\"last_active\" that is not"},
      {"{\"version\":2,\"ids\":[],\"last_used\":5}", "\"last_used\" is not a string"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_registry(text, path);
      // Reached only when parse_registry returned normally, which means a malformed text was let
      // through.
      ADD_FAILURE() << "accepted";
    } catch (const Refusal& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      EXPECT_NE(message.find(problem), std::string::npos) << message;
    }
  }
}

TEST(Registry, RoundTripsTheStoredForm) {
  const std::string text = R"({"version":2,"ids":[{"id":"deployah","last_active":"2026-05-05T14:00:00Z"},)"
                           R"({"id":"doyle","last_active":"2026-05-10T11:00:00Z"}],"last_used":"doyle"})";
  Registry registry = parse_registry(text, "r.json");
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[1].id, "doyle");
  EXPECT_EQ(registry.last_used, "doyle");
  // Comparing text rather than parsed values also pins the key order and the absence of
  // whitespace.
  EXPECT_EQ(registry_text(registry), text);
}

TEST(Pick, OffersOfflineAgentsMostRecentFirst) {
  const Seconds now = at("2026-05-10T14:00:00Z");
  Registry registry{{{"deployah", now - 5 * 24h},
                     {"doyle", now - 3h},
                     {"todlando", now - 24h},
                     {"b-tie", now - 24h},
                     {"runner", now - 1h}},
                    "doyle"};
  // Only runner is online. It is the most recently active, yet it must come after the offline
  // agents, and as a fork.
  OnlineLookup lookup = [](std::string_view id) -> std::optional<OnlineAgent> {
    if (id == "runner") return OnlineAgent{42, "2026-05-10T13:00:00Z"};
    return std::nullopt;
  };
  auto answer = pick_answer(registry, lookup, now);
  EXPECT_EQ(answer["kind"], "pick");
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& o : answer["options"]) options.emplace_back(o["label"], o["description"]);
  // todlando and b-tie are both 24 hours old. The registry lists todlando first, so finding b-tie
  // ahead shows that ties do not keep registry order.
  EXPECT_EQ(options, (std::vector<std::pair<std::string, std::string>>{
                         {"doyle", "last active 3 hours ago"},
                         {"b-tie", "last active 1 day ago"},
                         {"todlando", "last active 1 day ago"},
                         {"deployah", "last active 5 days ago"},
                         {"Fork runner", "live (pid 42, since 2026-05-10T13:00:00Z)"},
                     }));
}

// An empty registry prompts for a new agent, a single offline agent is chosen automatically,
// several offline ones give a pick, and a registry with everyone online offers only forks.
TEST(Pick, EachSituationHasItsKind) {
  const Seconds now = at("2026-05-10T14:00:00Z");
  OnlineLookup nobody = [](std::string_view) { return std::optional<OnlineAgent>(); };
  OnlineLookup everybody = [](std::string_view) { return std::optional<OnlineAgent>(OnlineAgent{7, "s"}); };
  Registry one{{{"doyle", now}}, "doyle"};
  Registry two{{{"a", now}, {"b", now}}, std::nullopt};

  auto empty = pick_answer({}, nobody, now);
  EXPECT_EQ(empty["kind"], "prompt-new");
  ASSERT_EQ(empty["options"].size(), 3u);
  EXPECT_EQ(empty["options"][0]["label"], "repo-bug-handler");
  EXPECT_EQ(pick_answer(one, nobody, now).dump(), R"({"kind":"auto","id":"doyle"})");
  // The raw string needs its own delimiter because the expected text contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(pick_answer(one, everybody, now).dump(),
            R"json({"kind":"all-live","options":[{"label":"Fork doyle","description":"live (pid 7, since s)"}]})json");
  EXPECT_EQ(pick_answer(two, everybody, now)["options"].size(), 2u);
  EXPECT_EQ(pick_answer(two, nobody, now)["kind"], "pick");

  EXPECT_TRUE(resolve_answer("../etc/passwd", {}, nobody)["error"].is_string());
  EXPECT_EQ(resolve_answer("doyle", one, everybody).dump(),
            R"({"kind":"resolve","id":"doyle","known":true,"online":true})");
  // A well-formed id that is not in the registry is a normal answer with known set to false,
  // unlike the malformed id above, which gives an error.
  EXPECT_EQ(resolve_answer("x", one, nobody).dump(), R"({"kind":"resolve","id":"x","known":false,"online":false})");
}

TEST(OnlineAgent, NeedsReadyLiveStateAndARunningProcess) {
  // A process that has certainly ended: a child already waited for.
  pid_t dead = 0;
  // posix_spawn takes pointers to non-const char, so the argument lives in a writable array rather
  // than a string literal.
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  // The child must also be waited for: until then it remains as a zombie, and probing it with
  // signal 0 would still succeed.
  ASSERT_EQ(::posix_spawn(&dead, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(dead, nullptr, 0);

  const auto info = [](std::string state, long long pid) {
    return R"({"vek_id":"a","started":"2026-05-10T14:00:00Z","state":")" + state + R"(","pid":)" + std::to_string(pid) +
           "}";
  };
  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> info_json;
    bool online;
  };
  // The first case meets every condition, using this test's own pid as one that is surely running;
  // the others each spoil one thing. Pid zero matters because kill with 0 addresses the caller's
  // process group and would succeed, making a bare probe report it alive.
  const Case cases[] = {
      {"live and running", true, info("live", ::getpid()), true},
      {"no ready marker", false, info("live", ::getpid()), false},
      {"no info.json", true, std::nullopt, false},
      {"info.json not JSON", true, "{\"state\":", false},
      {"state not live", true, info("stopped", ::getpid()), false},
      {"process gone", true, info("live", dead), false},
      {"pid not a number", true, R"({"state":"live","pid":"1"})", false},
      {"pid zero", true, info("live", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a ready marker or info.json from an earlier one
    // cannot affect the next.
    ScratchDir kiv;
    const fs::path dir = agent_dir(kiv.path(), "a");
    fs::create_directories(dir);
    if (c.ready) put(dir / "ready", "");
    if (c.info_json) put(dir / "info.json", *c.info_json);
    auto agent = online_agent(kiv.path(), "a");
    EXPECT_EQ(agent.has_value(), c.online);
    if (agent) {
      EXPECT_EQ(agent->started, "2026-05-10T14:00:00Z");
    }
  }

  ScratchDir kiv;  // an info.json that cannot be read as a file
  fs::create_directories(agent_dir(kiv.path(), "a") / "info.json");
  put(agent_dir(kiv.path(), "a") / "ready", "");
  EXPECT_FALSE(online_agent(kiv.path(), "a").has_value());
}

// Directory iteration has no specified order, so the names are sorted to compare with a fixed
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAtomically, ReplacesWholeOrNotAtAll) {
  ScratchDir dir;
  const fs::path file = dir.path() / "sub" / "f.json";
  // The "sub" directory does not exist yet, so the first write also has to create the parent.
  write_atomically(file, "old");
  write_atomically(file, "new content");
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"f.json"});

  // A write that fails half-way (the file size limit) leaves the old content
  // and no temporary file behind.
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ kills the process. With it ignored, a write past the limit fails with
  // EFBIG, which the code under test can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Only the soft limit is lowered; keeping the hard limit lets an unprivileged process raise it
  // back afterwards.
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The text has 24 bytes against a limit of 4. EXPECT_THROW does not leave the test on failure,
  // so the limit and the signal handler are restored either way.
  EXPECT_THROW(write_atomically(file, "far more than four bytes"), Refusal);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"f.json"});

  // A target that cannot be replaced (a non-empty directory) is refused cleanly.
  put(dir.path() / "d" / "keep", "k");
  EXPECT_THROW(write_atomically(dir.path() / "d", "x"), Refusal);
  EXPECT_EQ(slurp(dir.path() / "d" / "keep"), "k");
  // The failed replacement must leave nothing beside its target, so the scratch root holds just
  // the two directories made above.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d", "sub"}));
}

}  // namespace
}  // namespace vek

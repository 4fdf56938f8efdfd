// vek as a user meets it: the built binary, run in a scratch project with its
// own KIV_HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/home.h"
#include "support/paths.h"
#include "system/files.h"
#include "system/process.h"

namespace {

namespace fs = std::filesystem;

/// A project directory and a KIV_HOME, both empty, removed afterwards.
struct Scratch {
  // Must stay the first member: project and kiv are initialised from it, in declaration order.
  live::IsolatedHome root;
  fs::path project = root.path() / "project";
  fs::path kiv = root.path() / "kiv";
  Scratch() { fs::create_directories(project); }

  // Runs the binary with project as its working directory and KIV_HOME pointing into the scratch
  // root, so each Scratch keeps its own registry and contexts.
  live::ProcessResult vek(std::vector<std::string> args) const {
    return live::run_process({VEK, std::move(args), {{"KIV_HOME", kiv.string()}}, project});
  }
  fs::path context(const std::string& id) const { return kiv / "psyches/tracked/agents" / id / "live_context.md"; }
  fs::path registry() const { return project / ".claude" / "LIVE_AGENT_IDS.json"; }
  void put(const fs::path& path, std::string_view bytes) const {
    fs::create_directories(path.parent_path());
    live::write_file(path, bytes);
  }
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Usage errors exit with 2, while refusals in the tests below exit with 1. The message and usage
// text belong on stderr, and stdout must stay empty.
TEST(VekCli, UsageErrorsNameTheArgumentAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string names;
  };
  const Case cases[] = {
      {{"live", "foobar"}, "unrecognized subcommand 'foobar'"},
      {{"live", "list", "extra"}, "extra"},
      {{"live", "list", "--bogus"}, "--bogus"},
      {{"live", "pulse-wait", "abc"}, "abc"},
      {{"live", "fork", "a"}, "new"},
  };
  Scratch s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    live::ProcessResult r = s.vek(c.args);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_TRUE(contains(r.err.view(), c.names)) << r.err.view();
    EXPECT_TRUE(contains(r.err.view(), "\nUsage: vek live")) << r.err.view();
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(VekCli, ForkCopiesTheContextAndRegistersTheNewAgent) {
  Scratch s;
  // The 0xFF byte is never valid in UTF-8, so this passes only if the context is copied as raw
  // bytes.
  const std::string context = "line one\n\xFF binary\n";
  s.put(s.context("src"), context);
  live::ProcessResult r = s.vek({"live", "fork", "src", "dst"});
  ASSERT_EQ(r.status.code, 0) << r.err.view();
  EXPECT_EQ(live::read_file(s.context("dst")), context);
  const auto registry = nlohmann::json::parse(live::read_file(s.registry()));
  // The source has a stored context but was never registered, and forking must not add it: the
  // only entry is the new agent.
  ASSERT_EQ(registry["ids"].size(), 1u);
  EXPECT_EQ(registry["ids"][0]["id"], "dst");
  EXPECT_EQ(registry["version"], 2);

  // A second fork onto the same id is refused and changes nothing.
  s.put(s.context("src"), "changed");
  // The source now differs from the first copy, so a second fork that overwrote the target would
  // show up in its content.
  const std::string before = live::read_file(s.registry());
  r = s.vek({"live", "fork", "src", "dst"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(live::read_file(s.context("dst")), context);
  EXPECT_EQ(live::read_file(s.registry()), before);

  // The new agent is offered by pick-spec, last active just now.
  r = s.vek({"live", "pick-spec"});
  EXPECT_EQ(std::string(r.out.view()), "{\"kind\":\"auto\",\"id\":\"dst\"}\n");
}

TEST(VekCli, AMalformedRegistryIsRefusedAndNothingIsWritten) {
  Scratch s;
  s.put(s.context("src"), "ctx");
  // JSON cut off after the first member, so the registry exists but cannot be parsed.
  s.put(s.registry(), "{\"version\":2,");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"live", "fork", "src", "dst"}, {"live", "pick-spec"}, {"live", "list"}}) {
    SCOPED_TRACE(args[1]);
    live::ProcessResult r = s.vek(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(contains(r.err.view(), s.registry().string())) << r.err.view();
    EXPECT_TRUE(r.out.empty());
  }
  // The fork source is valid here, so a missing target shows that the registry is checked before
  // any context is copied.
  EXPECT_FALSE(fs::exists(s.context("dst")));
  EXPECT_EQ(live::read_file(s.registry()), "{\"version\":2,");
}

TEST(VekCli, StoredContexts) {
  Scratch s;
  // An id becomes a directory name under KIV_HOME, so one that climbs out with ".." has to be
  // refused for reading and for clearing alike.
  EXPECT_TRUE(contains(s.vek({"live", "psyche-download", "../x"}).err.view(), "INVALID_ID:../x"));
  EXPECT_EQ(s.vek({"live", "clear-psyche", "../x"}).status.code, 1);
  s.put(s.context("a"), "alpha");
  s.put(s.context("b"), "beta");
  live::ProcessResult r = s.vek({"live", "list-psyches"});
  EXPECT_EQ(std::string(r.out.view()), "a\nb\n");
  EXPECT_EQ(s.vek({"live", "clear-psyche", "a"}).status.code, 0);
  // Clearing removes the agent's whole directory, not just live_context.md inside it.
  EXPECT_FALSE(fs::exists(s.context("a").parent_path()));
  EXPECT_EQ(std::string(s.vek({"live", "psyche-download", "b"}).out.view()), "beta");
  r = s.vek({"live", "clear-psyche", "a"});
  EXPECT_EQ(r.status.code, 0);  // nothing to clear is not an error
  EXPECT_TRUE(contains(r.err.view(), "nothing to clear")) << r.err.view();
}

}  // namespace

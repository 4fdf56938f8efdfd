/*
 * Tests how the tool's path is worked out, what a new home holds and how a command points the tool
 * at it. tool_binary() keeps its first answer for the life of a process, so tests that need
 * another VEK_BINARY or TMPDIR start home_probe as a child and read its output: the settings on
 * the first line, then what the tool printed. Homes go away with their owner, so a path checked
 * after that is copied out first.
 */
#include "live/vek.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <type_traits>

#include "live/tool.h"
#include "support/paths.h"
#include "system/files.h"
#include "system/process.h"

namespace live {
namespace {

namespace fs = std::filesystem;

const std::string kFake = std::string(FAKES_DIR) + "/fake.sh";

// Spelled out apart from settings_text, so that a slip there shows. Backslashes are not turned
// here: `p` has to hold forward slashes already.
std::string expected_settings(const std::string& p) {
  return "{\"env\":{\"VEK\":\"" + p + "\",\"LIVE\":\"" + p + " live\"},\"hooks\":{}}";
}

/// Runs home_probe with VEK_BINARY set to `value`, or removed when nullopt,
/// and `env` besides, in `cwd`.
ProcessResult probe(std::optional<std::string> value,
                    std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                    std::optional<fs::path> cwd = std::nullopt) {
  env.emplace_back("VEK_BINARY", std::move(value));
  return run_process({HOME_PROBE, {}, std::move(env), std::move(cwd)});
}

TEST(ToolBinary, FollowsVekBinary) {
  const std::string kDefault(kDefaultToolPath);
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::string expected;
  };
  // A relative value is joined to the directory without trimming or normalizing: " /x " starts
  // with a space, not a slash, so it gives "/work/dir/ /x ", and "./vek" keeps its dot.
  const Case cases[] = {
      {"unset", std::nullopt, kDefault},
      {"absolute", "/opt/vek/bin/vek", "/opt/vek/bin/vek"},
      {"kept untrimmed", " /x ", "/work/dir/ /x "},
      {"empty", "", ""},
      {"not UTF-8, bytes as given", "/opt/\xFF/vek", "/opt/\xFF/vek"},
      {"relative with a slash", "./vek", "/work/dir/./vek"},
      {"below the working directory", "bin/vek", "/work/dir/bin/vek"},
      {"a bare name: no PATH search", "vek", "/work/dir/vek"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_binary_from(c.value, "/work/dir"), c.expected);
  }
}

TEST(MakeHome, HoldsExactlyTheSettingsFile) {
  fs::path path;
  {
    IsolatedHome home = make_home();
    path = home.path();
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(path)) entries.push_back(fs::relative(e.path(), path));
    // Directory iteration has no set order.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".claude", ".claude/settings.json"}));
    EXPECT_EQ(read_file(path / ".claude/settings.json"), expected_settings(tool_binary()));
  }
  EXPECT_FALSE(fs::exists(path)) << "a home outlived its owner";
}

TEST(MakeHome, SettingsFollowTheProcessEnvironment) {
  const std::string kDefault(kDefaultToolPath);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string settings;
  };
  const Case cases[] = {
      {"unset", std::nullopt, expected_settings(kDefault)},
      {"not UTF-8", "/nowhere/\xFF", expected_settings("/nowhere/\xFF")},
      {"empty", "", expected_settings("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = probe(c.value);
    std::string_view out = r.out.view();
    // The exit status is left alone: the probe prints the settings before it starts the tool, and
    // the empty path, for one, cannot be run.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.settings);
  }
}

TEST(MakeHome, TheTemporaryDirectoryIsAbsoluteOrNamedWhenUnusable) {
  IsolatedHome dir;  // the probe's working directory
  fs::create_directory(dir.path() / "rel");
  write_file(dir.path() / "plain", "");
  ProcessResult relative = probe(kFake, {{"TMPDIR", "rel"}}, dir.path());
  EXPECT_EQ(relative.status.code, 0) << relative.out.view();
  // The child resolves `rel` against its own working directory, yet HOME must come out absolute.
  // The match stops at the prefix of the home's name, as the rest is not known here.
  EXPECT_NE(relative.out.view().find("\nHOME=" + (dir.path() / "rel/vek-live-").string()), std::string_view::npos)
      << relative.out.view();

  struct Case {
    const char* name;
    std::string tmpdir;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "/nonexistent-tmp", "No such file or directory"},
      {"a file", (dir.path() / "plain").string(), "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = probe(kFake, {{"TMPDIR", c.tmpdir}});
    // 4, not 3: make_home throws before there is a tool to run and before the settings are
    // printed, so the error is the whole output.
    EXPECT_EQ(r.status.code, 4);
    EXPECT_EQ(r.out.view(),
              "error: cannot use the temporary directory " + c.tmpdir + " (from TMPDIR): " + c.error + "\n");
  }
}

TEST(MakeHome, EmptyVekBinaryIsARunError) {
  ProcessResult r = probe("");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_NE(r.out.view().find("run error: cannot start the tool: its path is empty (No such file or directory); is "
                              "VEK_BINARY set to nothing?"),
            std::string_view::npos)
      << r.out.view();
}

TEST(MakeHome, BackslashesBecomeSlashesOnlyInTheSettings) {
  // A directory whose name holds backslashes, with the fake tool linked into it.
  IsolatedHome dir;  // an empty scratch directory
  // On POSIX a backslash is an ordinary character in a name, so `tools\vek` is one directory.
  const std::string tool = (dir.path() / "tools\\vek").string() + "/fake.sh";
  fs::create_directory(dir.path() / "tools\\vek");
  fs::create_symlink(kFake, tool);
  std::string slashed = tool;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');

  ProcessResult r = probe(tool);
  ASSERT_EQ(r.status.code, 0) << r.out.view() << r.err.view();
  std::string_view out = r.out.view();
  // For a tool at `D/tools\vek/fake.sh` the settings say `D/tools/vek/fake.sh`, while argv0 below
  // keeps the backslash.
  EXPECT_EQ(out.substr(0, out.find('\n')), expected_settings(slashed));
  EXPECT_NE(out.find("\nargv0=" + tool + "\n"), std::string_view::npos) << out;
}

TEST(LiveCommand, PointsTheToolAtTheHome) {
  fs::path path;
  {
    IsolatedHome home = make_home();
    path = home.path();
    ToolCommand command = live_command(home.path());
    EXPECT_EQ(command.program(), tool_binary());
    EXPECT_EQ(command.args(), std::vector<std::string>{"live"});
    // In the home: never the suite's own working directory.
    EXPECT_EQ(command.working_dir(), std::optional<fs::path>(home.path()));

    // The same environment, seen from inside a child.
    ToolCommand fake(kFake);
    // Only the environment is carried over: the program is the script, and the working directory
    // becomes `repo`, to show that the three home variables do not follow it.
    for (const auto& [name, value] : command.env()) fake.set_env(name, value);
    fake.add_arg("live").add_arg("report");
    fs::create_directory(path / "repo");
    ToolOutput out = fake.set_working_dir(path / "repo").run();
    const std::string h = path.string();
    EXPECT_EQ(out.stdout_text(), "argv0=" + kFake + "\nargs=\nHOME=" + h + "\nUSERPROFILE=" + h + "\nKIV_HOME=" + h +
                                     "/.kiv\npwd=" + h + "/repo\nkiv=absent\n");
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace live

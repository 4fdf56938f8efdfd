#include "live/home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "support/paths.h"
#include "support/time_scale.h"
#include "system/files.h"
#include "system/home_dir.h"
#include "system/process.h"
#include "system/run_dirs.h"

namespace live {
namespace {

namespace fs = std::filesystem;

static_assert(!std::is_copy_constructible_v<IsolatedHome> && !std::is_copy_assignable_v<IsolatedHome>);

// An interruption while a case is still writing fixtures into its home
// leaves nothing of the home, whatever the case writes meanwhile.
TEST(IsolatedHome, AnInterruptionWhileItIsFilledLeavesNothing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    IsolatedHome scratch;  // the probe's TMPDIR, and its note
    const fs::path tmpdir = scratch.path() / "tmp";
    const fs::path note = scratch.path() / "note";
    fs::create_directory(tmpdir);
    auto probe = std::async(std::launch::async, [&] {
      return run_process({INTERRUPT_PROBE,
                          {note.string()},
                          {{"TMPDIR", tmpdir.string()}},
                          std::nullopt,
                          live::scaled(std::chrono::seconds(20))});
    });
    while (!fs::exists(note) && probe.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    std::string text;
    while (fs::exists(note) && (text = read_file(note)).find(' ') == std::string::npos) {
    }
    if (!text.empty()) ::kill(std::stoi(text), SIGINT);
    const ProcessResult result = probe.get();
    ASSERT_FALSE(text.empty()) << result.err.view();
    EXPECT_EQ(result.status.signal, SIGINT) << result.err.view();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmpdir)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// What a suite could not remove in time is removed by a later run, but never
// while the suite that left it still runs (it holds it locked).
TEST(IsolatedHome, LeftoversGoOnlyOnceTheirSuiteHasEnded) {
  IsolatedHome scratch;  // the temporary directory of the runs
  // Named as the caller says: the system layer knows no name of its own.
  constexpr TempNames kNames{"some-suite-"};
  const fs::path leftover = scratch.path() / (kNames.leftover() + "test");
  fs::create_directories(leftover / "a/b");
  write_file(leftover / "a/b/f", "x");
  fs::create_directories(scratch.path() / "some-suite-running");              // a home in use: not a leftover
  fs::create_directories(scratch.path() / "vek-live-left-other");             // another prefix's: not this suite's
  fs::create_directories(scratch.path() / (kNames.home() + "output/suite"));  // saved output beside a report
  const auto later_run = [&] {
    return remove_leftover_homes(scratch.path(), kNames,
                                 std::chrono::steady_clock::now() + live::scaled(std::chrono::seconds(30)));
  };
  {
    const int held = ::open(leftover.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);  // as its suite holds it
    const LeftoverSweep sweep = later_run();
    EXPECT_TRUE(fs::exists(leftover / "a/b/f")) << "a running suite's leftover was removed";
    EXPECT_EQ(sweep.found, 0u) << "a running suite's leftover is not an ended suite's";
    ::close(held);
  }
  // Stopped by its flag, a sweep with all the time in the world ends at once.
  const std::atomic<bool> stopped{true};
  const LeftoverSweep none = remove_leftover_homes(
      scratch.path(), kNames, RemovalDeadline(std::chrono::steady_clock::time_point::max(), &stopped));
  EXPECT_EQ(none.removed, 0u);
  EXPECT_TRUE(fs::exists(leftover / "a/b/f"));
  // A killed suite's home is found; an empty one, as a running suite has it
  // between making and locking it, goes without being counted.
  const fs::path killed = scratch.path() / (kNames.home() + "Ab12cd");
  fs::create_directories(killed);
  write_file(killed / "f", "x");
  const fs::path unlocked = scratch.path() / (kNames.home() + "Zz9y8x");
  fs::create_directories(unlocked);
  const LeftoverSweep sweep = later_run();
  EXPECT_EQ(sweep.found, 2u);
  EXPECT_EQ(sweep.removed, 2u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(scratch.path() / "some-suite-running"));
  EXPECT_TRUE(fs::exists(scratch.path() / "vek-live-left-other"));
  EXPECT_TRUE(fs::exists(scratch.path() / (kNames.home() + "output/suite")));
}

// Old runs' saved output is pruned only within the time given, as every
// other suite that saves output waits meanwhile; a later run goes on.
TEST(SavedOutputRuns, OldRunsArePrunedWithinTheTimeGiven) {
  IsolatedHome scratch;  // the temporary directory of the runs
  constexpr TempNames kNames{"some-suite-"};
  const fs::path base = scratch.path() / fmt::format("some-suite-output-{}", ::geteuid());
  fs::create_directory(base);
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
  for (int n = 1; n <= 4; ++n) fs::create_directory(base / fmt::format("run-{}", n));
  for (int i = 0; i < 1000; ++i) write_file(base / "run-1" / fmt::format("f{}", i), "");
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(make_output_run_dir(scratch.path(), kNames, {}, now).path, base / "run-5");
  EXPECT_TRUE(fs::exists(base / "run-1/f999")) << "pruned with no time left";
  EXPECT_EQ(make_output_run_dir(scratch.path(), kNames, {}, now + live::scaled(std::chrono::seconds(30))).path,
            base / "run-6");
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(base / fmt::format("run-{}", n))) << n;
  EXPECT_TRUE(fs::exists(base / "run-4"));

  // Held by another suite (one stopped with Ctrl-Z, say), the base is waited
  // for only as long as given: the output goes unsaved, saying why.
  const int other = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  try {
    make_output_run_dir(scratch.path(), kNames, {}, std::chrono::steady_clock::now());
    ADD_FAILURE() << "waited for a lock another suite holds";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("another suite held it throughout"), std::string::npos) << e.what();
  }
  ::close(other);
}

}  // namespace
}  // namespace live

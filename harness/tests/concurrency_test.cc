// Runs, homes and the interrupt watcher's registry used from several threads
// at once, as a runner that runs cases side by side would. Built with
// ThreadSanitizer in the check, where a data race fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "live/home.h"
#include "live/tool.h"
#include "support/host.h"
#include "support/paths.h"
#include "support/time_scale.h"
#include "system/console.h"
#include "system/files.h"
#include "system/process.h"
#include "system/replace_files.h"

namespace live {
namespace {

const std::string kFake = std::string(FAKES_DIR) + "/fake.sh";
constexpr int kThreads = 4;
constexpr int kRounds = 6;

/// One thread's share: homes with fixtures, runs in them (one of them
/// leaving a detached child behind to sweep), golden-style replacements.
std::string work(int thread) {
  // In a session of its own, where the host reaches that far; in the run's
  // group where only the group is reached (docs/hosts.md).
  const char* left_behind = runs_held_by_group_alone() ? "sleep 30 >/dev/null 2>&1 & echo $!; sleep 0.05"
                                                       : "setsid sleep 30 >/dev/null 2>&1 & echo $!; sleep 0.05";
  for (int round = 0; round < kRounds; ++round) {
    IsolatedHome home;
    write_file(home.path() / "fixture", "x");
    replace_file(home.path() / "golden", std::to_string(round));
    ToolCommand command(kFake);
    command.add_arg("probe").set_env("HOME", home.path().string());
    const ToolOutput out = command.run();
    if (out.stdout_text().view().find("HOME=" + home.path().string() + "\n") == std::string_view::npos) {
      return "thread " + std::to_string(thread) + ": wrong output " + std::string(out.stdout_text().view());
    }
    const ProcessResult left =
        run_process({"/bin/sh", {"-c", left_behind}, {}, home.path(), live::scaled(std::chrono::seconds(20))});
    // Gone with the run. (Where only the group is reached, the run's own
    // kill of its group may end it before the sweep can count it.)
    const auto leftover = static_cast<ProcessId>(std::stoul(std::string(left.out.view())));
    if (!left.survivors.empty() || left.status.code != 0 ||
        left.leftovers_killed < (runs_held_by_group_alone() ? 0 : 1) ||
        !process_ended(leftover, live::scaled(2 * kKillBound))) {
      return "thread " + std::to_string(thread) + ": sweep failed: exit " + describe_exit(left.status) + ", " +
             std::to_string(left.leftovers_killed) + " killed, " + std::to_string(left.survivors.size()) +
             " survivors, the leftover " +
             (process_ended(leftover, std::chrono::milliseconds(0)) ? "gone" : "still running");
    }
  }
  return "";
}

TEST(Concurrency, RunsAndHomesOnSeveralThreadsAtOnce) {
  std::vector<std::future<std::string>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::async(std::launch::async, work, t));
  for (auto& t : threads) EXPECT_EQ(t.get(), "");
}

}  // namespace
}  // namespace live

int main(int argc, char** argv) {
  // As the suite does: the watcher first, before any other thread exists,
  // then each run in a cgroup of its own where this process may make them.
  live::watch_interrupts();
  live::contain_runs(live::kTempNames.prefix, true, std::nullopt);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

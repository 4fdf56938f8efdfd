#include "system/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "live/home.h"
#include "live/tool.h"
#include "support/host.h"
#include "support/paths.h"
#include "support/time_scale.h"
#include "system/files.h"

namespace live {
namespace {

const std::string kFake = std::string(FAKES_DIR) + "/fake.sh";

ToolOutput run_fake(std::initializer_list<std::string> args) {
  ToolCommand command(kFake);
  for (const auto& a : args) command.add_arg(a);
  return command.run();
}

TEST(Run, ReportsHowTheToolEnded) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    int32_t exit_code;
    std::string stdout_text;
    std::string stderr_text;
  };
  // clang-format off
  const Case cases[] = {
      {"exit 0", {"exit", "0"}, 0, "", ""},
      {"exit 2", {"exit", "2"}, 2, "", ""},
      {"exit 255", {"exit", "255"}, 255, "", ""},
      {"killed by a signal", {"kill"}, -1, "", ""},
      {"ill-formed stderr", {"ill-formed"}, 0, "", "abc\xEF\xBF\xBD" "def"},
      {"stdin at end at once", {"read-stdin"}, 0, "read 0 bytes\n", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutput out = run_fake(c.args);
    EXPECT_EQ(out.exit_code(), c.exit_code);
    EXPECT_EQ(out.stdout_text(), c.stdout_text);
    EXPECT_EQ(out.stderr_text(), c.stderr_text);
  }
  // A well-formed stream is read as text in place, without a copy.
  ToolOutput read = run_fake({"read-stdin"});
  EXPECT_EQ(read.stdout_text().view().data(), read.stdout_bytes().data());
  ToolOutput killed = run_fake({"kill"});
  EXPECT_FALSE(killed.result().status.code.has_value());
  EXPECT_EQ(killed.result().status.signal, SIGKILL);
}

TEST(Run, CapturesBothStreamsBeyondPipeCapacity) {
  ToolOutput out = run_fake({"flood"});
  ASSERT_EQ(out.exit_code(), 0);
  constexpr std::size_t kSize = 16u << 20;
  EXPECT_EQ(out.stdout_bytes().size(), kSize);
  EXPECT_EQ(out.stderr_bytes().size(), kSize);
  EXPECT_EQ(out.stdout_bytes().find_first_not_of('o'), std::string_view::npos);
  EXPECT_EQ(out.stderr_bytes().find_first_not_of('e'), std::string_view::npos);
}

TEST(Run, FailureToStartCarriesTheSystemsDescription) {
  IsolatedHome dir;  // an empty scratch directory
  const std::string plain_file = (dir.path() / "plain").string();
  write_file(plain_file, "#!/bin/sh\n");  // created without any execute bit
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::filesystem::path> dir;
    std::string message;
  };
  const Case cases[] = {
      // Where the path came from is the tool's fixtures' to say (live_command adds it).
      {"empty program", "", std::nullopt, "cannot start the tool: its path is empty (No such file or directory)"},
      {"missing program", "/nonexistent/vek", std::nullopt, "cannot start /nonexistent/vek: No such file or directory"},
      {"not executable", plain_file, std::nullopt, "cannot start " + plain_file + ": Permission denied"},
      {"a directory", dir.path().string(), std::nullopt, "cannot start " + dir.path().string() + ": it is a directory"},
      {"missing working directory", kFake, "/nonexistent-dir",
       "cannot start " + kFake + " in /nonexistent-dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCommand command(c.program);
    if (c.dir) command.set_working_dir(*c.dir);
    try {
      command.run();
      ADD_FAILURE() << "the run started";
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Run, EnvironmentOverridesApplyInOrder) {
  ProcessResult r = run_process({"/bin/sh",
                                 {"-c", "printf '%s|%s|%s' \"$A\" \"${B-unset}\" \"$PATH\""},
                                 {{"A", "1"}, {"A", "2"}, {"B", std::nullopt}},
                                 std::nullopt});
  EXPECT_EQ(r.out.view(), "2|unset|" + std::string(std::getenv("PATH")));
}

TEST(Run, DeadlineAndGraceBoundEveryRunAndNothingOutlivesIt) {
  IsolatedHome dir;  // holds the pid file
  const std::string pid_file = (dir.path() / "pid").string();
  struct Case {
    const char* name;
    const char* mode;
    bool timed_out;
    bool out_held_open;
    std::optional<int32_t> code;
  };
  const Case cases[] = {
      {"never exits", "hang", true, false, std::nullopt},
      {"a child keeps stdout open", "linger", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec{kFake, {c.mode, pid_file}, {}, std::nullopt, std::chrono::milliseconds(300)};
    spec.grace = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, live::scaled(std::chrono::seconds(10)));
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.out_held_open, c.out_held_open);
    EXPECT_FALSE(r.err_held_open);
    EXPECT_EQ(r.status.code, c.code);
    if (!c.code) {
      EXPECT_EQ(describe_exit(r.status), "-1 (killed by SIGKILL)");
    }
    const pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_TRUE(process_ended(pid, live::scaled(std::chrono::seconds(2)))) << "process " << pid << " outlived the run";
  }
}

TEST(Run, EachStreamIsCappedAndTheCapEndsTheRun) {
  struct Case {
    const char* name;
    const char* script;
    bool out_over_cap;
    bool err_over_cap;
    std::size_t out_size;
  };
  const Case cases[] = {
      {"exactly the cap", "head -c 1000 /dev/zero", false, false, 1000},
      {"one byte more", "head -c 1001 /dev/zero", true, false, 1000},
      {"endless stdout", "exec yes", true, false, 1000},
      {"endless stderr", "exec yes >&2", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec{"/bin/sh", {"-c", c.script}, {}, std::nullopt, live::scaled(std::chrono::seconds(20))};
    spec.max_output = 1000;
    ProcessResult r = run_process(spec);
    EXPECT_EQ(r.out_over_cap, c.out_over_cap);
    EXPECT_EQ(r.err_over_cap, c.err_over_cap);
    EXPECT_EQ(r.out.size(), c.out_size);
    EXPECT_LE(r.err.size(), 1000u);
    EXPECT_FALSE(r.timed_out);
  }
}

// A descriptor this process inherited past its limit on descriptors, not
// close-on-exec, reaches no tool and costs no run.
TEST(Run, ADescriptorPastTheLimitReachesNoTool) {
  constexpr int kFar = 200;
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, kFar), kFar);
  ::close(opened);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const ProcessResult r = run_process(
      {"/bin/sh", {"-c", "ls /dev/fd/200 >/dev/null 2>&1 && echo reached || echo closed"}, {}, std::nullopt});
  ::setrlimit(RLIMIT_NOFILE, &was);
  ::close(kFar);
  EXPECT_EQ(r.status.code, 0) << r.err.view();
  EXPECT_EQ(r.out.view(), "closed\n");
}

// Whatever a run's tool leaves behind, in a session of its own and with its
// environment cleared too, goes when that run ends, and only then: a run
// ending on another thread never touches it.
TEST(Run, ConcurrentRunsSweepOnlyWhatTheyLeft) {
  IsolatedHome dir;  // holds the pid file
  const std::string pid_file = (dir.path() / "pids").string();
  auto first = std::async(std::launch::async, [&] {
    return run_process({"/bin/sh",
                        {"-c",
                         // Orphaned at once, so they are this process's children while the run goes on.
                         "(setsid sleep 30 >/dev/null 2>&1 & echo $! >>\"$0.tmp\")\n"
                         "(env -i setsid sleep 30 >/dev/null 2>&1 & echo $! >>\"$0.tmp\")\n"
                         // Ends once the test has looked, however long the second run took.
                         "mv \"$0.tmp\" \"$0\"; while [ ! -e \"$0.done\" ]; do sleep 0.01; done",
                         pid_file},
                        {},
                        std::nullopt,
                        live::scaled(std::chrono::seconds(60))});
  });
  while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<pid_t> first_left;
  {
    std::istringstream pids(read_file(pid_file));
    for (pid_t pid; pids >> pid;) first_left.push_back(pid);
  }
  ASSERT_EQ(first_left.size(), 2u);

  // Its child notes its pid once it has left the group: the run ends after that.
  ProcessResult second = run_process({"/bin/sh",
                                      {"-c",
                                       "setsid sh -c 'echo $$ >\"$0\"; exec sleep 30' \"$0\" >/dev/null 2>&1 &\n"
                                       "while [ ! -s \"$0\" ]; do sleep 0.01; done; cat \"$0\"",
                                       pid_file + ".second"},
                                      {},
                                      std::nullopt});
  const pid_t second_left = std::stoi(std::string(second.out.view()));
  // Where runs are held by their group alone, what left it outlives them
  // all, as documented; the test ends it itself.
  const bool group_alone = live::runs_held_by_group_alone();
  EXPECT_EQ(process_ended(second_left,
                          group_alone ? std::chrono::milliseconds(0) : live::scaled(std::chrono::seconds(2))),
            !group_alone);
  for (pid_t pid : first_left) EXPECT_FALSE(process_ended(pid, std::chrono::milliseconds(0))) << pid;
  write_file(pid_file + ".done", "");

  ProcessResult first_result = first.get();
  EXPECT_EQ(first_result.leftovers_killed, group_alone ? 0 : 2);
  EXPECT_TRUE(first_result.survivors.empty());
  for (pid_t pid : first_left) {
    EXPECT_NE(process_ended(pid, group_alone ? std::chrono::milliseconds(0) : live::scaled(std::chrono::seconds(2))),
              group_alone)
        << pid;
  }
  if (group_alone) {
    for (pid_t pid : first_left) ::kill(pid, SIGKILL);
    ::kill(second_left, SIGKILL);
  }
}

// A child that keeps its pipes open must never hold up a run on another
// thread: no pipe end of one run may leak into another run's child.
TEST(Run, ConcurrentRunsDoNotShareAnyPipe) {
  IsolatedHome dir;  // an empty scratch directory
  const std::string fifos[] = {(dir.path() / "a").string(), (dir.path() / "b").string()};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);

  // Quick runs go on back to back while the two holders start, so a holder
  // started without close-on-exec pipes would catch a quick run's pipe end.
  std::atomic<bool> holders_started = false;
  auto quick = std::async(std::launch::async, [&] {
    int runs = 0;
    while (runs < 20 || !holders_started) {
      if (run_fake({"exit", "0"}).exit_code() != 0) return -1;
      ++runs;
    }
    return runs;
  });
  std::vector<std::future<int32_t>> holders;
  for (const auto& f : fifos) {
    holders.push_back(std::async(std::launch::async, [f] { return run_fake({"hold", f}).exit_code(); }));
  }
  holders_started = true;

  // A bounded wait only so that a leak fails the test instead of hanging it.
  bool quick_done = quick.wait_for(live::scaled(std::chrono::seconds(60))) == std::future_status::ready;
  for (const auto& f : fifos) {
    int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);  // lets that holder finish
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(quick_done) << "a quick run waited for another run's child";
  EXPECT_GE(quick.get(), 20);
  for (auto& h : holders) EXPECT_EQ(h.get(), 0);
}

}  // namespace
}  // namespace live

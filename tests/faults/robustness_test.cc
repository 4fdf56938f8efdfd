// The suite against tools that misbehave in ways only POSIX has: signals,
// process groups and sessions, inherited descriptors, homes made hard to
// remove. Each row starts the built suite with a small shell tool as
// VEK_BINARY and checks that the suite ends in bounded time with the right
// outcome, leaving no home and no tool process. What every system has is in
// tool_faults_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fault_outcome.h"
#include "live/golden.h"
#include "live/home.h"
#include "suite/settings.h"
#include "suite_run.h"
#include "support/host.h"
#include "support/paths.h"
#include "support/time_scale.h"
#include "system/files.h"
#include "system/home_dir.h"
#include "system/process.h"

namespace {

namespace fs = std::filesystem;
using suite::Env;

constexpr uid_t kNobody = 65534;
constexpr const char* kPidsCgroups = "/sys/fs/cgroup/pids";

/// Whether the file system under `dir` honours the immutable attribute (and we may set it).
bool immutable_works(const fs::path& dir) {
  const fs::path probe = dir / "immutable-probe";
  live::write_file(probe, "");
  const bool works =
      live::run_process({"/bin/sh", {"-c", "chattr +i \"$0\" && chattr -i \"$0\"", probe.string()}, {}, std::nullopt})
          .status.code == 0;
  fs::remove(probe);
  return works;
}

/// Whether this process may make a pids cgroup (cgroup v1's pids controller, as root).
bool pids_cgroup_works() {
  const fs::path probe = fs::path(kPidsCgroups) / fmt::format("live-probe-{}", ::getpid());
  std::error_code error;
  if (!fs::create_directory(probe, error)) return false;
  const bool works = fs::exists(probe / "pids.max");
  fs::remove(probe, error);
  return works;
}

/// This process's cgroup v2 directory, where the suite's groups are made
/// beside it; nullopt without cgroup v2.
std::optional<fs::path> own_cgroup_dir() {
  std::string own;
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (line.starts_with("0::")) own = line.substr(3);
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos || own.empty()) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    return own == "/" ? fs::path(point) : fs::path(point) / own.substr(1);
  }
  return std::nullopt;
}

/// When process `pid` started, in clock ticks since boot (field 22 of its stat).
std::optional<unsigned long long> start_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  return ticks;
}

/// The cgroup a suite's run said it held its runs' groups in, if it did.
std::optional<fs::path> suite_group_of(const suite::SuiteOutcome& run) {
  constexpr std::string_view kSaid = "processes: each run in a cgroup of its own below ";
  const std::size_t at = run.out.find(kSaid);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + kSaid.size();
  return fs::path(run.out.substr(from, run.out.find(" (", from) - from));
}

/// Whether the suite, run from here, may give each run a cgroup v2 of its
/// own: one can be made beside this process's own, and the environment the
/// suite inherits does not turn them off.
bool run_cgroups_work() {
  if (live::runs_held_by_group_alone()) return false;  // a host without cgroups
  if (const char* cgroups = std::getenv("LIVE_CGROUPS");
      cgroups && !live::parse_switch(cgroups, nullptr).value_or(true)) {
    return false;
  }
  const std::optional<fs::path> dir = own_cgroup_dir();
  if (!dir) return false;
  const fs::path probe = *dir / fmt::format("live-probe-{}", ::getpid());
  std::error_code error;
  if (!fs::create_directory(probe, error)) return false;
  const bool works = fs::exists(probe / "cgroup.kill");
  fs::remove(probe, error);
  return works;
}

/// Whether this process may bind-mount (root, with the right to mount).
bool bind_mount_works(const fs::path& dir) {
  fs::create_directories(dir / "mount-probe/a");
  fs::create_directories(dir / "mount-probe/b");
  const std::string probe = (dir / "mount-probe").string();
  const bool works =
      live::run_process(
          {"/bin/sh", {"-c", "mount --bind \"$0/b\" \"$0/a\" && umount \"$0/a\"", probe}, {}, std::nullopt})
          .status.code == 0;
  fs::remove_all(dir / "mount-probe");
  return works;
}

/// Runs shell `script` with `arg` as its $0, for at most `bound` (scaled):
/// its exit code.
std::optional<int> run_sh(const std::string& script, const fs::path& arg,
                          std::chrono::seconds bound = std::chrono::seconds(30)) {
  return live::run_process({"/bin/sh", {"-c", script, arg.string()}, {}, std::nullopt, live::scaled(bound)})
      .status.code;
}

/// Unmounts whatever is mounted below `dir`, deepest first.
void unmount_below(const fs::path& dir) {
  run_sh(
      "awk -v d=\"$0/\" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r | "
      "while read -r m; do umount -l \"$m\"; done",
      dir);
}

enum class Needs { nothing, root, immutable, pids_cgroup, run_cgroups, bind_mount };

/// Where the tool of `run` was as its first command ran, which it wrote to
/// "pids.born" in the scratch directory: in a run's cgroup, below the one
/// the suite said it made.
void expect_born_in_a_run_group(const suite::SuiteOutcome& run, const fs::path& scratch) {
  const std::string said = "processes: each run in a cgroup of its own below ";
  const std::size_t at = run.out.find(said);
  ASSERT_NE(at, std::string::npos) << run.out.substr(0, 2000);
  const std::size_t from = at + said.size();
  const std::string suite_group = run.out.substr(from, run.out.find(' ', from) - from);
  const std::string born = live::read_file(scratch / "pids.born");
  const std::size_t line = born.find("0::");
  ASSERT_NE(line, std::string::npos) << born;
  const std::string group = born.substr(line + 3, born.find('\n', line) - line - 3);
  const std::size_t last = group.rfind('/');
  EXPECT_TRUE(last != std::string::npos && suite_group.ends_with(group.substr(0, last)) &&
              group.substr(last).starts_with("/run-"))
      << "the tool began in " << group << ", not in a run's group below " << suite_group;
}

/// Where the tool of `run` was born (as above), and that it got the three
/// pipes alone: the descriptors it listed in "pids.fds" (ls's own
/// directory besides).
void expect_born_in_a_run_group_with_three_pipes(const suite::SuiteOutcome& run, const fs::path& scratch) {
  expect_born_in_a_run_group(run, scratch);
  std::istringstream listed(live::read_file(scratch / "pids.fds"));
  std::vector<int> fds;
  for (int fd = 0; listed >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3})) << live::read_file(scratch / "pids.fds");
}

/// Shell lines that set $m to where cgroup v2 is mounted and $g to the
/// tool's own group below it.
const std::string kOwnCgroup =
    "m=$(awk -F' - ' '{ split($2, t, \" \"); split($1, f, \" \"); "
    "if (t[1] == \"cgroup2\" && f[4] == \"/\") { print f[5]; exit } }' /proc/self/mountinfo)\n"
    "g=$(sed -n 's/^0:://p' /proc/self/cgroup)\n";

/// A tool that, in the second of three runs, waits for the third run's group
/// (made ahead as the second starts), does `action` to it (its directory is
/// $next), and notes "done" in "pids.done".
std::string to_the_next_group(const std::string& action) {
  return kOwnCgroup +
         "case \"$g\" in */run-2)\n"
         "  next=\"$m${g%/*}/run-3\"\n"
         "  until [ -d \"$next\" ]; do sleep 0.01; done\n"
         "  " +
         action +
         " || exit 9\n"
         "  echo done >\"$FAKE_PIDS.done\";;\n"
         "esac\n"
         "exit 0\n";
}

/// Checks that the tool did what to_the_next_group() asked of it.
void next_group_reached(const suite::SuiteOutcome&, const fs::path& scratch) {
  EXPECT_EQ(live::read_file(scratch / "pids.done"), "done\n") << "the tool never reached the next run's group";
}

struct ToolRow {
  std::string name = "";
  std::string script = "";             ///< the tool's body; it appends the pids it starts to "$FAKE_PIDS"
  std::vector<std::string> args = {};  ///< the suite's arguments besides the filter and the report
  Env env = {};
  std::string case_name = "golden_clear_psyche_none";
  std::optional<std::string> vek_binary = std::nullopt;  ///< VEK_BINARY as given; default: the tool's absolute path
  /// What the selected case must fail with (a part of its message); empty: it passes.
  std::string failure = "";
  int suite_exit = -1;        ///< expected exit code of the suite; -1: 0 when the case passes, else 1
  int suite_signal = 0;       ///< the suite must end by this signal instead
  bool no_case_runs = false;  ///< refused before any case runs
  bool as_nobody = false;     ///< run the suite as an ordinary user
  Needs needs = Needs::nothing;
  std::size_t homes_left = 0;             ///< homes that must remain in TMPDIR
  std::vector<std::string> wrapper = {};  ///< starts the suite (see suite::RunOptions)
  /// More checks, given the run and the scratch directory (which holds the
  /// tool, its pid file "pids" and whatever the row's scripts put beside it).
  std::function<void(const suite::SuiteOutcome&, const fs::path& scratch)> also = nullptr;
  /// Called with the run's temporary directory before it goes.
  std::function<void(const fs::path& tmpdir)> before_cleanup = nullptr;
  /// --gtest_output instead of the run's own report (relative: to the
  /// scratch directory); the cases are then checked by `also` alone.
  std::string output = "";
  /// Run the suite built on the scratch golden directory, copied afresh.
  bool alt_golden = false;
  /// What differs on the generic POSIX host, where runs are held by their
  /// process group alone (docs/hosts.md).
  struct OnGenericHost {
    bool escapes = false;                        ///< what the tool starts leaves its group, and outlives the run
    std::string failure = "";                    ///< instead of `failure`, when not empty
    std::optional<std::size_t> homes_left = {};  ///< instead of `homes_left`
    std::function<void(const suite::SuiteOutcome&, const fs::path& scratch)> also = nullptr;  ///< instead of `also`
    std::string skip = "";  ///< why the row does not run there, when not empty
  } generic_host = {};
};

/// Where the host cannot tell a bind mount of the same file system from a
/// directory (by device numbers alone), so that the mount rows do not run.
const std::string kMountsUnseen =
    "this host tells mounts by their device; a bind mount of the same file system is not "
    "told from a directory (docs/hosts.md)";

/// The pids cgroup a row's wrapper made, as it noted it beside the pid file.
fs::path pids_cgroup_of(const fs::path& scratch) {
  const std::string named = live::read_file(scratch / "pids.cgroup");
  return named.substr(0, named.find('\n'));
}

/// Ends whatever is left in pids cgroup `dir`, stopped first so that it
/// cannot fork meanwhile, and removes it.
void end_pids_cgroup(const fs::path& dir) {
  run_sh(
      "for i in $(seq 100); do p=$(cat \"$0/cgroup.procs\"); [ -z \"$p\" ] && break; "
      "kill -STOP $p; kill -KILL $p; sleep 0.05; done; rmdir \"$0\"",
      dir);
}

/// A row as a failure shows it: by its name, not its bytes.
void PrintTo(const ToolRow& row, std::ostream* out) { *out << row.name; }

/// Runs one case of the golden suite against the reference vek with
/// `tmpdir` as its temporary directory: a later run, which spends its
/// leftover budget on what ended runs left there.
void later_run(const fs::path& tmpdir) {
  Env env;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, tmpdir.string());
  live::run_process({GOLDEN_LIVE,
                     {"--gtest_filter=live.golden_list_psyches_empty"},
                     env,
                     std::nullopt,
                     live::scaled(std::chrono::seconds(60))});
}

/// Runs later runs (later_run) until what ended runs left in `tmpdir` is
/// gone, for at most `guard` scaled; true when it went.
bool later_runs_remove_leftovers(const fs::path& tmpdir, std::chrono::seconds guard) {
  const auto leftovers = [&] {
    for (const auto& entry : fs::directory_iterator(tmpdir)) {
      if (entry.path().filename().string().starts_with(live::kTempNames.leftover())) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + live::scaled(guard);
  while (leftovers() && std::chrono::steady_clock::now() < until) later_run(tmpdir);
  return !leftovers();
}

std::string interrupt_script(const char* signal) {
  return fmt::format("sleep 30 &\necho $! >>\"$FAKE_PIDS\"\necho $$ >>\"$FAKE_PIDS\"\nkill -{} $PPID\nwait\n", signal);
}

const std::string kHang = "echo $$ >>\"$FAKE_PIDS\"\nexec sleep 3600\n";

// Kills the suite outright once its tool runs, as ctest's time limit does,
// then the tool, and ends as killed when the tool has ended too: what the
// suite leaves is what a kill leaves.
const std::vector<std::string> kKillsTheSuite = {"/bin/sh", "-c", R"sh(
"$@" &
suite=$!
while [ ! -s "$FAKE_PIDS" ]; do sleep 0.01; done
tool=$(head -n 1 "$FAKE_PIDS")
kill -KILL "$suite"
kill -KILL "$tool"
wait "$suite"
while [ -d "/proc/$tool" ] && [ "$(cut -d ' ' -f 3 "/proc/$tool/stat")" != Z ]; do sleep 0.01; done
kill -KILL $$
)sh",
                                                 "sh"};

/// Checks that a later run removes the home a suite killed outright left in
/// `tmpdir`, but not one a suite still running holds, a kept one or another
/// user's.
void later_run_removes_the_killed_suites_home(const fs::path& tmpdir) {
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(tmpdir)) {
    const std::string name = entry.path().filename().string();
    const bool home = name.starts_with(live::kTempNames.home()) && name.size() == live::kTempNames.home().size() + 6;
    if (home) left.push_back(entry.path());
  }
  ASSERT_EQ(left.size(), 1u) << "the killed suite's home";
  const fs::path running = tmpdir / "vek-live-Runnin";
  const fs::path kept = tmpdir / (live::kTempNames.kept() + "Kept00");
  const fs::path others = tmpdir / "vek-live-Others";
  for (const fs::path& home : {running, kept, others}) fs::create_directory(home);
  live::write_file(running / "f", "");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(others.c_str(), kNobody, kNobody), 0);
  }
  // As a suite still running holds its home.
  const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  later_run(tmpdir);
  ::close(held);
  EXPECT_FALSE(fs::exists(left.front())) << "a later run did not remove the home of a suite killed outright";
  EXPECT_TRUE(fs::exists(running / "f")) << "a later run removed the home of a suite still running";
  EXPECT_TRUE(fs::exists(kept)) << "a later run removed a kept home";
  if (as_root) {
    EXPECT_TRUE(fs::exists(others)) << "a later run removed another user's home";
  }
}

// Forks a child that makes a process group of its own, then joins that
// group itself: killing the tool's original group reaches neither.
const std::string kLeavesItsGroup = R"(exec perl -e '
  my $suite = getppid();
  my $child = fork() // die "fork: $!";
  if ($child == 0) { setpgrp(0, 0); sleep 3600; exit 0; }
  open(my $pids, ">>", $ENV{FAKE_PIDS}) or die; print $pids "$$\n$child\n"; close $pids;
  select(undef, undef, undef, 0.3);
  setpgrp(0, $child) or die "setpgrp: $!";
  kill("TERM", $suite) if $ENV{THEN_TERM};
  sleep 3600;'
)";

// Starts the suite on a terminal of its own (script) as an interactive shell
// does, in the foreground; once its tool runs, presses Ctrl-Z and takes the
// terminal back, then `bg`; notes in "$FAKE_PIDS.fg" who holds the terminal
// once the suite has ended.
const std::vector<std::string> kJobControlShell = {
    "/bin/bash",
    "-c",
    "SHELL=/bin/bash exec script -qefc \"$(printf '%q ' \"$@\")\" /dev/null",
    "bash",
    "/usr/bin/perl",
    "-e",
    R"pl(
use POSIX ();
open(my $tty, "+<", "/dev/tty") or die "no terminal: $!";
my $t = fileno($tty);
$SIG{TTOU} = "IGNORE";
my $suite = fork() // die "fork: $!";
if ($suite == 0) {
  setpgrp(0, 0);
  POSIX::tcsetpgrp($t, $$) or die "tcsetpgrp: $!";
  $SIG{TTOU} = "DEFAULT";
  exec(@ARGV) or die "exec: $!";
}
setpgrp($suite, $suite);
select(undef, undef, undef, 0.01) until -s $ENV{FAKE_PIDS};
kill("TSTP", -$suite);
waitpid($suite, POSIX::WUNTRACED());
POSIX::tcsetpgrp($t, getpgrp()) or die "tcsetpgrp: $!";
kill("CONT", -$suite);
open(my $bg, ">", "$ENV{FAKE_PIDS}.bg") or die; close($bg);
waitpid($suite, 0);
my $status = $?;
open(my $fg, ">", "$ENV{FAKE_PIDS}.fg") or die;
print $fg (POSIX::tcgetpgrp($t) == getpgrp() ? "the shell" : "taken from the shell");
close($fg);
exit(($status & 127) ? 128 + ($status & 127) : $status >> 8);
)pl"};

// Runs the suite with SIGCHLD ignored, as a careless parent leaves it.
const std::vector<std::string> kIgnoringSigchld = {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"};

/// The suite started by a shell that runs `setup` first.
std::vector<std::string> after(const std::string& setup) { return {"/bin/sh", "-c", setup + "\nexec \"$@\"", "sh"}; }

/// A wrapper that notes the pid of the program it starts in `file`.
std::vector<std::string> noting_pid(const fs::path& file) { return after("echo $$ >" + file.string()); }

/// Checks that the scratch golden directory holds what the real one does.
void golden_copy_unchanged(const suite::SuiteOutcome&, const fs::path&) {
  for (const char* name : {"list_empty.exitcode", "list_empty.stdout", "list_empty.snap"}) {
    EXPECT_EQ(live::read_file(fs::path(ALT_GOLDEN_DIR) / name), live::read_file(live::golden_dir() / name)) << name;
  }
}

/// Checks that the file at `path` is empty, or absent.
void expect_empty(const fs::path& path) {
  if (fs::exists(path)) {
    EXPECT_EQ(live::read_file(path), "") << path;
  }
}

const std::string kUsage = "echo \"error: unrecognized subcommand 'foobar'\" >&2\nexit 2\n";

std::vector<ToolRow> tool_rows() {
  std::vector<ToolRow> r;
  // Whatever signal would end the suite ends it as an interruption: the
  // tool, its child and the home go first.
  for (const auto& [name, number] : std::vector<std::pair<std::string, int>>{{"INT", SIGINT},
                                                                             {"TERM", SIGTERM},
                                                                             {"HUP", SIGHUP},
                                                                             {"QUIT", SIGQUIT},
                                                                             {"USR1", SIGUSR1},
                                                                             {"ALRM", SIGALRM},
                                                                             {"XCPU", SIGXCPU},
                                                                             {"XFSZ", SIGXFSZ}}) {
    r.push_back({.name = fmt::format("SIG{} to the suite mid-case", name),
                 .script = interrupt_script(name.c_str()),
                 .suite_signal = number,
                 .no_case_runs = true});
  }
  r.push_back({.name = "a child that floods after the tool exited is named as what flooded",
               .script = "(sleep 0.2; head -c 3000000 /dev/zero) &\necho $! >>\"$FAKE_PIDS\"\nexit 0\n",
               .args = {"--max-output=1M"},
               .failure = "the tool exited (0), but what it started wrote more than 1 MiB to standard output, the cap "
                          "on captured output (--max-output); everything it started was killed"});
  r.push_back({.name = "terminal commands on standard error are quoted, not obeyed",
               .script = "printf '\\033[2J\\r[       OK ] live.golden_clear_psyche_none\\n' >&2\nexit 3\n",
               .failure = "stderr: \\x1B[2J\\r[       OK ] live.golden_clear_psyche_none"});
  r.push_back({.name = "SIGPIPE to the suite does not end it", .script = "kill -PIPE $PPID\nexit 0\n"});
  // Ctrl-Z and `bg` while a case runs: the terminal stays with the shell,
  // which a suite taking it back would push into the background.
  r.push_back({.name = "a suite moved to the background leaves the terminal to the shell",
               .script = "echo $$ >>\"$FAKE_PIDS\"\nwhile [ ! -e \"$FAKE_PIDS.bg\" ]; do sleep 0.01; done\nexit 0\n",
               .wrapper = kJobControlShell,
               .also = [](const suite::SuiteOutcome& run, const fs::path& scratch) {
                 EXPECT_EQ(live::read_file(scratch / "pids.fg"), "the shell") << run.out;
               }});
  r.push_back({.name = "a bare VEK_BINARY names the file in the suite's directory, also for cases run elsewhere",
               .script = "echo NO_CONTEXT:ghost-src >&2\nexit 1\n",
               .case_name = "fork_no_context_exits_1",
               .vek_binary = "vek"});
  r.push_back({.name = "killed by SIGKILL",
               .script = "kill -KILL $$\n",
               .failure =
                   "exit code mismatch for clear_psyche_none\n  observed: -1 (killed by SIGKILL)\n  expected: 0"});
  // Processes that leave the run's group or session.
  r.push_back({.name = "a tool that leaves its group still meets the deadline",
               .script = kLeavesItsGroup,
               .args = {"--timeout=1"},
               .failure = "timed out after 1 s; the tool and everything it started were killed",
               .generic_host = {.escapes = true}});
  // Its child ends at once and is never reaped: a zombie left in the tool's
  // group, which on the generic host answers a kill like a live process, so
  // that the run fails saying it cannot tell which it is, never passes.
  r.push_back({.name = "a process that leaves its group behind a zombie of its own",
               .script = "perl -e 'exit 0 if fork() == 0; setpgrp(0, 0); open(my $f, \">>\", $ARGV[0]) or die; "
                         "print $f \"$$\\n\"; close $f; exec \"sleep\", \"120\"' \"$FAKE_PIDS\" </dev/null >/dev/null "
                         "2>&1 &\nwhile [ ! -s \"$FAKE_PIDS\" ]; do sleep 0.01; done\nexit 0\n",
               .generic_host = {.escapes = true,
                                .failure = "still answered when the time to end it ran out: a process in it lives on, "
                                           "or one that ended waits to be reaped (this host cannot tell which)"}});
  r.push_back({.name = "SIGTERM to the suite ends a tool that left its group",
               .script = kLeavesItsGroup,
               .env = {{"THEN_TERM", "1"}},
               .suite_signal = SIGTERM,
               .no_case_runs = true,
               .generic_host = {.escapes = true}});
  r.push_back({.name = "a child in a session of its own holding the streams",
               .script = "setsid sleep 120 &\necho $! >>\"$FAKE_PIDS\"\nexit 0\n",
               .failure = "kept its standard output and standard error open 1 s later; reading stopped there and "
                          "that process was killed",
               .generic_host = {.escapes = true}});
  // Each starts a sleep that notes its pid once it has detached, and waits
  // for that, so that the tool never ends while its child is on the way out.
  const std::string sleeper = "cat >\"$FAKE_PIDS.sleeper\" <<'EOF'\necho $$ >>\"$1\"\nexec sleep 120\nEOF\n";
  const auto noted = [](int pids) {
    return fmt::format("while [ $(wc -l <\"$FAKE_PIDS\") -lt {} ]; do sleep 0.01; done\n", pids);
  };
  const std::string sleep_detached = "sh \"$FAKE_PIDS.sleeper\" \"$FAKE_PIDS\" >/dev/null 2>&1 &\n";
  for (const auto& [name, start] : std::vector<std::pair<std::string, std::string>>{
           {"a child in a session of its own", "setsid " + sleep_detached + noted(1)},
           {"a child in a session of its own, its environment cleared", "env -i setsid " + sleep_detached + noted(1)},
           {"a job of a shell with job control",
            "bash -c 'set -m; sh \"$0.sleeper\" \"$0\" >/dev/null 2>&1 &' \"$FAKE_PIDS\"\n" + noted(1)},
           {"a grandchild whose parent left the session",
            "setsid sh -c 'sh \"$0.sleeper\" \"$0\" >/dev/null 2>&1 & exec sleep 120' \"$FAKE_PIDS\" >/dev/null "
            "2>&1 &\necho $! >>\"$FAKE_PIDS\"\n" +
                noted(2)},
       }) {
    r.push_back({.name = name + " is killed with the tool",
                 .script = sleeper + start + "exit 0\n",
                 .generic_host = {.escapes = true}});
  }
  r.push_back({.name = "a detached process whose main thread has ended is killed with the tool",
               .script = "\"$FAKE_DAEMON\" headless \"$FAKE_PIDS\" </dev/null >/dev/null 2>&1\nexit 0\n",
               .generic_host = {.escapes = true}});
  r.push_back({.name = "a detached process whose main thread has ended, holding the streams",
               .script = "\"$FAKE_DAEMON\" headless \"$FAKE_PIDS\"\nexit 0\n",
               .failure = "reading stopped there and that process was killed",
               .generic_host = {.escapes = true}});
  r.push_back({.name = "a tool traced by a process it started still meets the deadline",
               .script =
                   "echo $$ >>\"$FAKE_PIDS\"\n\"$FAKE_DAEMON\" tracer $$ \"$FAKE_PIDS\" </dev/null >/dev/null 2>&1\n"
                   "exec sleep 3600\n",
               .args = {"--timeout=1"},
               .failure = "timed out after 1 s; the tool and everything it started were killed",
               .generic_host = {// Its tracer, out of reach, never lets it end: the run says so, in time.
                                .escapes = true,
                                .failure = "did not end within 4000 ms of being killed"}});
  r.push_back({.name = "600 detached processes are all killed with the tool",
               .script = "\"$FAKE_DAEMON\" swarm 600 \"$FAKE_PIDS\" </dev/null >/dev/null 2>&1\nexit 0\n",
               .generic_host = {.escapes = true}});
  // Trees however deep or wide: found through /proc's parent links, all
  // stopped before any is killed, round after round until none is left.
  r.push_back({.name = "a chain of 300 processes, each in a session of its own, is killed with the tool",
               .script = "\"$FAKE_DAEMON\" chain 300 \"$FAKE_PIDS\" </dev/null >/dev/null 2>&1\nexit 0\n",
               .generic_host = {.escapes = true}});
  // Each generation forks the next and exits at once, in a session of its
  // own: whenever the sweep reads it, it is a zombie already, and the living
  // one is the newest. With the sweep alone.
  r.push_back({.name = "a process that forks and exits again and again is killed with the tool",
               .script =
                   "perl -e 'use POSIX (); my $end = time + 60; exit if fork; while (time < $end) { "
                   "POSIX::setsid(); if (open(my $f, \">>\", $ENV{FAKE_PIDS})) { print $f \"$$\\n\"; close $f } "
                   "select(undef, undef, undef, 0.0005); POSIX::_exit(0) if fork }' </dev/null >/dev/null 2>&1 &\n"
                   // Zombies enough to read before the living one.
                   + noted(200) + "exit 0\n",
               .env = {{"LIVE_CGROUPS", "off"}},
               .generic_host = {.escapes = true}});
  r.push_back({.name = "a tree that starts a new child whenever one ends is killed with the tool",
               .script = "\"$FAKE_DAEMON\" respawn 6 \"$FAKE_PIDS\" </dev/null >/dev/null 2>&1\nexit 0\n",
               .generic_host = {.escapes = true}});
  // The suite in a pids cgroup of its own, held to 300 processes, against a
  // tool whose children fork without end, each into a session of its own:
  // at the end the cgroup holds nothing. With the sweep alone, which must
  // stop them all before it kills any.
  r.push_back({.name = "a fork bomb held by a pids cgroup is killed with the tool by the sweep",
               // Once the bomb has met the cgroup's limit the tool can fork no
               // more: it waits for that in a perl it execs, bounded below the
               // run's deadline.
               .script = "cg=$(cat \"$FAKE_PIDS.cgroup\")\n"
                         "perl -e 'use POSIX (); while (1) { my $p = fork(); POSIX::setsid() if defined $p && $p == 0;"
                         " select(undef, undef, undef, 0.001) unless defined $p }' </dev/null >/dev/null 2>&1 &\n"
                         "exec perl -e 'for (1..500) { open(my $e, \"<\", $ARGV[0]) or last; my $l = <$e>;"
                         " last if defined $l && $l !~ /^max 0$/; select(undef, undef, undef, 0.01) }'"
                         " \"$cg/pids.events\"\n",
               .env = {{"LIVE_CGROUPS", "off"}},
               .needs = Needs::pids_cgroup,
               .wrapper = after(fmt::format("cg={}/live-$$ && mkdir \"$cg\" && echo 300 >\"$cg/pids.max\" && "
                                            "echo \"$cg\" >\"$FAKE_PIDS.cgroup\" && echo $$ >\"$cg/cgroup.procs\"",
                                            kPidsCgroups)),
               .also =
                   [](const suite::SuiteOutcome&, const fs::path& scratch) {
                     const fs::path dir = pids_cgroup_of(scratch);
                     // No process left in it: killed ones end in a moment. Its count
                     // of processes may stay up a while longer, for those the suite
                     // ended without reaping, which its parent then holds as zombies.
                     const auto until = std::chrono::steady_clock::now() + live::scaled(std::chrono::seconds(5));
                     while (!live::read_file(dir / "cgroup.procs").empty() &&
                            std::chrono::steady_clock::now() < until) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                     EXPECT_EQ(live::read_file(dir / "cgroup.procs"), "") << "processes left in the cgroup";
                     // The bomb met its limit: the run had a bomb to end.
                     EXPECT_FALSE(live::read_file(dir / "pids.events").starts_with("max 0\n"))
                         << "the bomb never reached the cgroup's limit";
                     end_pids_cgroup(dir);
                   },
               // Each of its processes leaves its group at once: the bomb outlives the run.
               .generic_host = {.also = [](const suite::SuiteOutcome&, const fs::path& scratch) {
                 const fs::path dir = pids_cgroup_of(scratch);
                 EXPECT_NE(live::read_file(dir / "cgroup.procs"), "") << "the bomb did not outlive its run";
                 end_pids_cgroup(dir);
               }}});
  // Where each run has a cgroup of its own, the kernel ends them all at
  // once: a bomb growing to 364 spinning processes, each in a session of its
  // own, no limit of the test's, ended as it grows.
  r.push_back(
      {.name = "a fork bomb with no limit is ended by the run's cgroup",
       // Where the tool was as its first command ran.
       .script = "cat /proc/self/cgroup >\"$FAKE_PIDS.born\"\n"
                 "perl -e 'use POSIX (); sub grow { my ($depth) = @_; if (open(my $f, \">>\", "
                 "$ENV{FAKE_PIDS})) { print $f \"$$\\n\"; close $f } if ($depth > 0) { for (1..3) { my $p = fork(); "
                 "if (defined $p && $p == 0) { POSIX::setsid(); grow($depth - 1) } } } 1 while 1 } grow(5)' "
                 "</dev/null >/dev/null 2>&1 &\n"
                 // Until a third of it is up, spinning, in a perl that starts
                 // nothing as it waits (bounded below the run's deadline).
                 "exec perl -e 'for (1..500) { my $n = 0; if (open(my $f, \"<\", $ENV{FAKE_PIDS})) { $n++ while <$f> }"
                 " last if $n >= 120; select(undef, undef, undef, 0.01) }'\n",
       .needs = Needs::run_cgroups,
       .also = [](const suite::SuiteOutcome& run, const fs::path& scratch) {
         expect_born_in_a_run_group(run, scratch);
         const std::string pids = live::read_file(scratch / "pids");
         EXPECT_GT(std::count(pids.begin(), pids.end(), '\n'), 100) << "the bomb hardly started";
       }});
  // Where the system refuses to start a child in its group (a container's
  // filter refuses clone3, or close_range, which the child needs), the
  // suite moves into the group for each spawn.
  r.push_back({.name = "a fork bomb with no limit is ended by the run's cgroup where clone3 is refused",
               .script = r.back().script,
               .needs = Needs::run_cgroups,
               .wrapper = {FAKE_DAEMON, "refusing", "clone3"},
               .also = r.back().also});
  // A group the tool makes below its run's goes with it: killed with it,
  // then removed first.
  r.push_back({.name = "a process the tool moved into a cgroup of its own below its run's is ended with it",
               .script = kOwnCgroup + "mkdir \"$m$g/inner\" || exit 9\n"
                                      "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                                      "echo $! >>\"$FAKE_PIDS\"\n"
                                      "echo $! >\"$m$g/inner/cgroup.procs\" || exit 9\n"
                                      "cat \"$m$g/inner/cgroup.procs\" >\"$FAKE_PIDS.inner\"\n"
                                      "exit 0\n",
               .needs = Needs::run_cgroups,
               .also = [](const suite::SuiteOutcome&, const fs::path& scratch) {
                 const std::string moved = live::read_file(scratch / "pids");
                 EXPECT_NE(moved, "");
                 EXPECT_EQ(live::read_file(scratch / "pids.inner"), moved) << "the process was not moved";
               }});
  // The group of the next run is made as a run starts: a tool that
  // freezes it, or moves the suite into it, does not hold up or fail the
  // next case.
  r.push_back({.name = "a tool that freezes the next run's cgroup does not hold up the next case",
               .script = to_the_next_group("echo 1 >\"$next/cgroup.freeze\""),
               .args = {"--gtest_repeat=3"},
               .needs = Needs::run_cgroups,
               .also = next_group_reached});
  r.push_back({.name = "a tool that moves the suite into the next run's cgroup does not fail the next case",
               .script = to_the_next_group("echo $PPID >\"$next/cgroup.procs\""),
               .args = {"--gtest_repeat=3"},
               .needs = Needs::run_cgroups,
               .also = next_group_reached});
  r.push_back({.name = "a tool is born in its run's cgroup with three pipes alone where close_range is refused",
               .script = "cat /proc/self/cgroup >\"$FAKE_PIDS.born\"\nls /proc/self/fd >\"$FAKE_PIDS.fds\"\nexit 0\n",
               .needs = Needs::run_cgroups,
               .wrapper = {FAKE_DAEMON, "refusing", "close_range"},
               .also = expect_born_in_a_run_group_with_three_pipes});
  // Whatever errno the filter gives: close_range cannot fail otherwise.
  r.push_back({.name = "a tool is born in its run's cgroup with three pipes alone where close_range is refused with "
                       "EINVAL",
               .script = r.back().script,
               .needs = Needs::run_cgroups,
               .wrapper = {FAKE_DAEMON, "refusing", "close_range=EINVAL"},
               .also = expect_born_in_a_run_group_with_three_pipes});
  // A filter that kills what calls close_range kills the tool's start (the
  // C library's too): the case says so, and the suite goes on.
  r.push_back({.name = "where close_range kills the process that calls it, the case says the tool was killed",
               .script = "exit 0\n",
               .failure = "killed by SIGSYS",
               .needs = Needs::run_cgroups,
               .wrapper = {FAKE_DAEMON, "refusing", "close_range=kill"}});
  r.push_back({.name = "the same signal sent twice at once is one interruption",
               .script = sleeper + "setsid " + sleep_detached + noted(1) + "kill -TERM $PPID; kill -TERM $PPID\nwait\n",
               .suite_signal = SIGTERM,
               .no_case_runs = true,
               .generic_host = {.escapes = true}});
  // The limits a shell sets end the suite as interruptions too. Past the
  // limit on file size the system signals the thread that wrote (here the
  // case writing its fixtures, its home made).
  r.push_back({.name = "the limit on file size reached ends the suite as interrupted",
               .script = "exit 0\n",
               .suite_signal = SIGXFSZ,
               .no_case_runs = true,
               .wrapper = after("ulimit -f 0")});
  // At the hard limit on CPU time (which `ulimit -t` sets) the system kills
  // the suite outright: it ends as interrupted shortly before. The tool,
  // which may lift its own limit as root, floods, and the suite spends its
  // CPU time reading.
  r.push_back({.name = "the limit on CPU time reached ends the suite as interrupted",
               .script = "ulimit -t unlimited 2>/dev/null\nsleep 30 &\necho $! >>\"$FAKE_PIDS\"\n"
                         "echo $$ >>\"$FAKE_PIDS\"\nexec cat /dev/zero\n",
               .suite_signal = SIGXCPU,
               .no_case_runs = true,
               .wrapper = after("ulimit -c 0 && ulimit -t 1")});
  r.push_back({.name = "a suite started with SIGCHLD ignored",
               .script = "sleep 40 >/dev/null 2>&1 &\necho $! >>\"$FAKE_PIDS\"\nexit 0\n",
               .wrapper = kIgnoringSigchld});
  r.push_back({.name = "a suite started with SIGCHLD ignored meets the deadline",
               .script = kHang,
               .args = {"--timeout=1"},
               .failure = "timed out after 1 s",
               .wrapper = kIgnoringSigchld});
  r.push_back(
      {.name = "descriptors the suite inherited do not reach the tool",
       .script = "{ echo leaked >&3; } 2>/dev/null\nexit 0\n",
       .wrapper = after("exec 3>>\"$FAKE_PIDS.leak\""),
       .also = [](const suite::SuiteOutcome&, const fs::path& scratch) { expect_empty(scratch / "pids.leak"); }});

  // Homes the tool made hard to remove, or moved.
  // Its path is far longer than PATH_MAX and it is deeper than the
  // descriptors the suite has, yet it holds few directories, so that its
  // removal stays well within the budget on a busy machine and a slow disk
  // (3,000 one-letter levels once took past 5 s beside the row below).
  r.push_back({.name = "a home 400 directories deep, its path past PATH_MAX, with few descriptors to spare",
               .script = "cd \"$HOME\" && perl -e '$d = \"d\" x 30; for (1..400) { mkdir $d or die; chdir $d or die }' "
                         "|| exit 9\nexit 0\n",
               .wrapper = after("ulimit -n 64")});
  r.push_back({.name = "a home moved away, a link in its place",
               .script = "mkdir \"$FAKE_PIDS.dir\" && touch \"$FAKE_PIDS.dir/canary\" &&\n"
                         "mv \"$HOME\" \"$HOME.moved\" && ln -s \"$FAKE_PIDS.dir\" \"$HOME\" || exit 9\nexit 0\n",
               .also = [](const suite::SuiteOutcome&, const fs::path& scratch) {
                 EXPECT_TRUE(fs::exists(scratch / "pids.dir/canary"));
               }});
  r.push_back({.name = "a home moved into another directory, a new one in its place",
               .script =
                   "mkdir \"$FAKE_PIDS.elsewhere\" && mv \"$HOME\" \"$FAKE_PIDS.elsewhere/\" && mkdir \"$HOME\" || "
                   "exit 9\nexit 0\n",
               .also = [](const suite::SuiteOutcome&,
                          const fs::path& scratch) { EXPECT_TRUE(fs::is_empty(scratch / "pids.elsewhere")); },
               // This host cannot tell where an open directory is now: the
               // moved home is emptied through its descriptor and left
               // where the tool put it, named as moved.
               .generic_host = {.failure = "(moved away by the tool from ",
                                .also = [](const suite::SuiteOutcome&, const fs::path& scratch) {
                                  const fs::path elsewhere = scratch / "pids.elsewhere";
                                  ASSERT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
                                  EXPECT_TRUE(fs::is_empty(fs::directory_iterator(elsewhere)->path()));
                                }}});
  r.push_back({.name = "a home the tool removed itself", .script = "rm -rf \"$HOME\" || exit 9\nexit 0\n"});

  r.push_back({.name = "a directory without permissions in the home",
               .script = "mkdir -p \"$HOME/locked/inner\" && touch \"$HOME/locked/inner/f\" &&\n"
                         "chmod 000 \"$HOME/locked/inner\" \"$HOME/locked\" || exit 9\n" +
                         kUsage,
               .case_name = "golden_unknown_cmd",
               .as_nobody = true});
  // What another file system holds is never emptied, nor removed through.
  const std::string outside = "mkdir \"$FAKE_PIDS.outside\" && touch \"$FAKE_PIDS.outside/canary\" && ";
  const auto canary_stays = [](const suite::SuiteOutcome&, const fs::path& scratch) {
    EXPECT_TRUE(fs::exists(scratch / "pids.outside/canary")) << "a file outside the home was removed";
  };
  r.push_back({.name = "a directory mounted into the home is left alone, and named",
               .script = outside +
                         "mkdir \"$HOME/mnt\" && mount --bind \"$FAKE_PIDS.outside\" \"$HOME/mnt\" || exit 9\n"
                         "exit 0\n",
               .failure = "another file system is mounted there; it was left as it is",
               .needs = Needs::bind_mount,
               .homes_left = 1,
               .also = canary_stays,
               .generic_host = {.skip = kMountsUnseen}});
  // Nor read for a snapshot: a bind mount of the same file system, which
  // has the same device, is recorded and not entered.
  r.push_back(
      {.name = "a directory mounted into the home is not read for the snapshot",
       .script = outside + "mkdir \"$HOME/mnt\" && mount --bind \"$FAKE_PIDS.outside\" \"$HOME/mnt\" || exit 9\n"
                           "exit 0\n",
       .env = {{"LIVE_SNAPSHOTS", "present"}},
       .failure = "the home, by path:\n  mnt: created (directory, mode 755); the snapshot does not list it\n--- ",
       .needs = Needs::bind_mount,
       .homes_left = 1,
       .also = canary_stays,
       .generic_host = {.skip = kMountsUnseen}});
  r.push_back({.name = "a directory mounted over the home is left alone",
               .script = outside + "mount --bind \"$FAKE_PIDS.outside\" \"$HOME\" || exit 9\nexit 0\n",
               .failure = "home left behind: ",
               .needs = Needs::bind_mount,
               .homes_left = 1,
               .also = canary_stays,
               .generic_host = {.skip = kMountsUnseen}});
  // However large, a home is removed within the budget or left for later,
  // named; a later run removes it (in as many runs as it takes). Its
  // reading for the snapshot stops at the reading's limit.
  r.push_back({.name = "a home of 100,000 directories ends its case within the removal budget",
               .script = "cd \"$HOME\" && perl -e 'for (1..100000) { mkdir \"d$_\" or die }' || exit 9\nexit 0\n",
               .env = {{"LIVE_SNAPSHOTS", "present"}},
               .failure = "after the run, its home held more entries than one reading takes (--max-home-entries=10000)",
               .homes_left = 1,
               .also =
                   [](const suite::SuiteOutcome& run, const fs::path&) {
                     // The case's second failure, after the reading's.
                     EXPECT_NE(run.out.find("too large to remove within 5 s; left as "), std::string::npos) << run.out;
                   },
               .before_cleanup =
                   [](const fs::path& tmpdir) {
                     EXPECT_TRUE(later_runs_remove_leftovers(tmpdir, std::chrono::seconds(120)))
                         << "later runs did not remove the leftover";
                   }});
  // With snapshots on, the home is read before and after the run, bounded:
  // a home past the reading's limits fails its case saying which (a home of
  // 100,000 entries: above), and a link loop is two links.
  const Env snapshots_on = {{"LIVE_SNAPSHOTS", "present"}};
  r.push_back({.name = "a file of 1 GiB in the home is not read",
               .script = "truncate -s 1G \"$HOME/big\" || exit 9\nexit 0\n",
               .env = snapshots_on,
               .failure = "after the run, its home's files held more bytes than one reading takes "
                          "(64 MiB, --max-home-bytes)"});
  r.push_back({.name = "a link loop in the home is recorded, not followed",
               .script = "ln -s b \"$HOME/a\" && ln -s a \"$HOME/b\" || exit 9\nexit 0\n",
               .env = snapshots_on,
               .failure = "the home, by path:\n  a: created (link, target b); the snapshot does not list it\n"
                          "  b: created (link, target a); the snapshot does not list it\n"});
  // A suite killed outright cleans nothing up: its home goes on a later run.
  r.push_back({.name = "the home of a suite killed outright goes on a later run",
               .script = kHang,
               .suite_signal = SIGKILL,
               .no_case_runs = true,
               .homes_left = 1,
               .wrapper = kKillsTheSuite,
               .also =
                   [](const suite::SuiteOutcome& run, const fs::path&) {
                     // Its cgroups went with the later run that took its home.
                     if (const std::optional<fs::path> group = suite_group_of(run)) {
                       EXPECT_FALSE(fs::exists(*group)) << "a later run left the cgroup " << *group;
                     }
                   },
               .before_cleanup = later_run_removes_the_killed_suites_home,
               // Its report's temporary file has a name here. (The tool is
               // killed by the wrapper, on every host.)
               .generic_host = {.homes_left = 2}});
  r.push_back({.name = "a home that cannot be removed fails its case",
               .script = "mkdir \"$HOME/stuck\" && touch \"$HOME/stuck/f\" && chattr +i \"$HOME/stuck/f\" || exit 9\n"
                         "exit 0\n",
               .failure = "home left behind: ",
               .needs = Needs::immutable,
               .homes_left = 1});

  // An update writes a case's golden files only when the case passed, and
  // then all of them or none.
  const std::string kListsSomething =
      "echo 'No online live agents. Pass --all to include offline.' >&2\necho '(0 agents)'\n";
  r.push_back({.name = "an update whose case leaves its home behind writes no golden file",
               .script = "mkdir \"$HOME/stuck\" && touch \"$HOME/stuck/f\" && chattr +i \"$HOME/stuck/f\" || exit 9\n" +
                         kListsSomething + "exit 0\n",
               .args = {"--update-golden"},
               .env = {{"CI", std::nullopt}},
               .case_name = "golden_list_empty",
               .failure = "home left behind: ",
               .needs = Needs::immutable,
               .homes_left = 1,
               .also = golden_copy_unchanged,
               .alt_golden = true});
  r.push_back({.name = "an update stopped by the limit on file size writes no golden file",
               .script = "head -c 400000 /dev/zero\n" + kListsSomething + "exit 7\n",
               .args = {"--update-golden"},
               .env = {{"CI", std::nullopt}},
               .case_name = "golden_list_empty",
               .suite_signal = SIGXFSZ,
               .no_case_runs = true,
               .wrapper = after("ulimit -f 200"),
               .also = golden_copy_unchanged,
               .alt_golden = true});

  // Reports that cannot be written fail the run, saying why.
  const auto says = [](std::string text) {
    return [text](const suite::SuiteOutcome& run, const fs::path&) {
      EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    };
  };
  r.push_back({.name = "a report on a full disk fails the run",
               .script = "exit 0\n",
               .suite_exit = 1,
               .also = says("golden_live: the report /dev/full is not written: cannot write /dev/full: No space left "
                            "on device\n"),
               .output = "json:/dev/full"});
  r.push_back({.name = "a report in a read-only directory fails the run",
               .script = kUsage,
               .case_name = "golden_unknown_cmd",
               .suite_exit = 1,
               .as_nobody = true,
               .wrapper = after("mkdir -m 555 read-only"),
               .also = says("the report read-only/report.json is not written: cannot create a temporary file for "
                            "read-only/report.json: Permission denied\n"),
               .output = "json:read-only/report.json"});
  // A link another user planted in a report directory they may write to is
  // replaced, never written through.
  r.push_back({.name = "a link planted where the report goes is replaced",
               .script = "exit 0\n",
               .wrapper = after("mkdir -m 777 shared && echo canary >victim && "
                                "ln -s \"$PWD/victim\" shared/golden_live.golden_clear_psyche_none.json"),
               .also =
                   [](const suite::SuiteOutcome&, const fs::path& scratch) {
                     EXPECT_EQ(live::read_file(scratch / "victim"), "canary\n");
                     const fs::path report = scratch / "shared/golden_live.golden_clear_psyche_none.json";
                     EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
                     EXPECT_NE(live::read_file(report).find("\"golden_clear_psyche_none\""), std::string::npos);
                   },
               .output = "json:shared/"});
  // Nor is saved output sent elsewhere through a link below the report's
  // directory (the directory saved in was refused as a link already).
  r.push_back({.name = "saved output is not sent through a link at vek-live-output",
               .script = "exit 3\n",
               .suite_exit = 1,
               .wrapper = after("mkdir elsewhere reports && ln -s \"$PWD/elsewhere\" reports/vek-live-output"),
               .also =
                   [](const suite::SuiteOutcome&, const fs::path& scratch) {
                     EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));
                     const auto report = nlohmann::json::parse(
                         live::read_file(scratch / "reports/golden_live.golden_clear_psyche_none.json"));
                     const std::string failure = report["testsuites"][0]["testsuite"][0]["failures"][0]["failure"];
                     EXPECT_NE(failure.find("the tool's full output could not be saved: refusing " +
                                            (scratch / "reports/vek-live-output").string() + ": it is a symbolic link"),
                               std::string::npos)
                         << failure;
                   },
               .output = "json:reports/"});
  return r;
}

// One test per row, so that ctest runs rows side by side and gives each
// its own time limit.
class FaultyTool : public testing::TestWithParam<ToolRow> {};

TEST_P(FaultyTool, EndsBoundedWithNothingLeft) {
  const ToolRow& row = GetParam();
  const bool generic_host = live::runs_held_by_group_alone();
  if (generic_host && !row.generic_host.skip.empty()) GTEST_SKIP() << row.generic_host.skip;
  live::IsolatedHome scratch;
  ::chmod(scratch.path().c_str(), 0755);  // reachable by an ordinary user, too
  if (row.needs == Needs::immutable && !immutable_works(scratch.path())) {
    GTEST_SKIP() << "the immutable attribute is not available here";
  }
  if (row.needs == Needs::bind_mount && !bind_mount_works(scratch.path())) {
    GTEST_SKIP() << "no bind mount can be made here";
  }
  if (row.needs == Needs::pids_cgroup && !pids_cgroup_works()) {
    GTEST_SKIP() << "no pids cgroup can be made here";
  }
  if (row.needs == Needs::run_cgroups && !run_cgroups_work()) {
    GTEST_SKIP() << "the suite cannot give each run a cgroup here, or LIVE_CGROUPS turns them off";
  }
  const fs::path tool = scratch.path() / "vek";
  const fs::path pids = scratch.path() / "pids";
  live::write_file(tool, "#!/bin/sh\n" + row.script);
  live::write_file(pids, "");
  ::chmod(tool.c_str(), 0755);
  ::chmod(pids.c_str(), 0666);

  std::string suite_binary = GOLDEN_LIVE;
  if (row.alt_golden) {
    suite::reset_golden_copy(ALT_GOLDEN_DIR);
    suite_binary = GOLDEN_LIVE_ALT;
  }
  suite::RunOptions options;
  if (row.as_nobody && ::geteuid() == 0) {
    // A copy anyone may run, wherever the build tree lies; the case it runs reads no golden file.
    const fs::path copy = scratch.path() / "golden_live";
    fs::copy_file(suite_binary, copy);
    ::chmod(copy.c_str(), 0755);
    suite_binary = copy.string();
    options.as_user = kNobody;
  }
  options.wrapper = row.wrapper;
  if (!row.output.empty()) options.output = row.output;
  options.before_cleanup = [&](const fs::path& tmpdir) {
    // Undo what the unremovable-home row did, so the scratch can go.
    if (row.needs == Needs::immutable)
      live::run_process({"/bin/sh", {"-c", "chattr -R -i \"$0\"", tmpdir.string()}, {}, std::nullopt});
    if (row.needs == Needs::bind_mount) unmount_below(tmpdir);
    if (row.before_cleanup) row.before_cleanup(tmpdir);
  };
  std::vector<std::string> args = row.args;
  args.push_back("--gtest_filter=live." + row.case_name);
  Env env = row.env;
  env.emplace_back("VEK_BINARY", row.vek_binary.value_or(tool.string()));
  env.emplace_back("FAKE_PIDS", pids.string());
  env.emplace_back("FAKE_DAEMON", FAKE_DAEMON);

  const suite::SuiteOutcome run = suite::run(suite_binary, args, env, scratch.path(), options);

  // A report elsewhere is not read: `also` checks it.
  const ToolRow::OnGenericHost* here = generic_host ? &row.generic_host : nullptr;
  suite::expect_outcome(run,
                        {row.case_name, here && !here->failure.empty() ? here->failure : row.failure, row.suite_exit,
                         row.suite_signal, row.no_case_runs || !row.output.empty(),
                         here && here->homes_left ? *here->homes_left : row.homes_left, here && here->escapes},
                        pids);
  if (const auto& also = here && here->also ? here->also : row.also) also(run, scratch.path());
  if (row.alt_golden) suite::reset_golden_copy(ALT_GOLDEN_DIR);
  // A suite that ended, interrupted or not, took its cgroups with it; one
  // killed outright leaves them to a later run.
  if (row.suite_signal != SIGKILL) {
    if (const std::optional<fs::path> group = suite_group_of(run)) {
      EXPECT_FALSE(fs::exists(*group)) << "cgroup left: " << *group;
    }
  }
}

// A home left behind with a directory mounted over it (a bind mount of the
// same file system, as a tool may make) is never emptied by a later run:
// what is mounted there is not the home's.
TEST(Leftovers, AMountOverALeftHomeIsLeftAlone) {
  live::IsolatedHome scratch;
  if (::geteuid() != 0 || !bind_mount_works(scratch.path())) GTEST_SKIP() << "no bind mount can be made here";
  if (live::runs_held_by_group_alone()) GTEST_SKIP() << kMountsUnseen;
  const fs::path tmpdir = scratch.path() / "tmp";
  const fs::path home = tmpdir / (live::kTempNames.home() + "Mnt000");
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(home);
  fs::create_directories(outside);
  live::write_file(outside / "canary", "not the home's");
  ASSERT_EQ(run_sh("mount --bind \"$0\" \"" + home.string() + "\"", outside), 0);
  later_run(tmpdir);
  EXPECT_TRUE(fs::exists(outside / "canary")) << "a later run emptied what was mounted over a left home";
  unmount_below(tmpdir);
}

// A suite removes the cgroups of suites that have ended, killing what is
// left in them, and never touches those of a suite still running.
TEST(Containment, GroupsOfEndedSuitesGoThoseOfRunningOnesStay) {
  if (!run_cgroups_work())
    GTEST_SKIP() << "the suite cannot give each run a cgroup here, or LIVE_CGROUPS turns them off";
  const fs::path dir = *own_cgroup_dir();
  const std::string prefix = live::kTempNames.home() + "runs-";
  // Named as this process would be: a suite still running.
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const fs::path running =
      dir / fmt::format("{}{}-{}-{}", prefix, ns.st_ino, ::getpid(), start_ticks(::getpid()).value_or(0));
  fs::create_directories(running / "run-1");
  // The group of a suite that ends once the sleeper is in it: named after a
  // process of this test's, which every suite leaves alone while it runs
  // (suites run side by side, and any of them may remove an ended group).
  const auto spawn = [](const std::string& script) {
    pid_t pid = 0;
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                               nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  const pid_t stand_in = spawn("exec sleep 600");
  const auto started = std::chrono::steady_clock::now() + live::scaled(std::chrono::seconds(10));
  std::optional<unsigned long long> ticks;
  while (std::chrono::steady_clock::now() < started) {
    // Its start once it runs sleep: the time does not change with exec.
    ticks = start_ticks(stand_in);
    if (ticks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ticks);
  const fs::path ended = dir / fmt::format("{}{}-{}-{}", prefix, ns.st_ino, stand_in, *ticks);
  fs::create_directories(ended / "run-1");
  // Something left running in its run, as a suite killed outright leaves it.
  live::IsolatedHome scratch;
  const pid_t sleeper = spawn(fmt::format("echo $$ >{}/cgroup.procs && exec sleep 600", (ended / "run-1").string()));
  const auto entered = std::chrono::steady_clock::now() + live::scaled(std::chrono::seconds(10));
  while (live::read_file(ended / "run-1" / "cgroup.procs").empty() && std::chrono::steady_clock::now() < entered) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(live::read_file(ended / "run-1" / "cgroup.procs").empty()) << "the sleeper did not enter its group";
  ::kill(stand_in, SIGKILL);
  ::waitpid(stand_in, nullptr, 0);

  const suite::SuiteOutcome run =
      suite::run(GOLDEN_LIVE, {"--gtest_filter=live.golden_unknown_cmd"}, {}, scratch.path());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Another suite running beside may have removed it first; this one then
  // says nothing of it.
  const std::string said = fmt::format("cgroups of ended suites in {}: ", dir.string());
  if (const std::size_t at = run.out.find(said); at != std::string::npos) {
    unsigned found = 0;
    unsigned removed = 0;
    EXPECT_EQ(std::sscanf(run.out.c_str() + at + said.size(), "%u found, %u removed", &found, &removed), 2) << run.out;
    EXPECT_EQ(found, removed) << run.out;
  }
  EXPECT_FALSE(fs::exists(ended)) << "the ended suite's group is still there";
  // Reaped by whichever run's sweep found it ended: only its end is certain.
  EXPECT_TRUE(live::process_ended(sleeper, live::scaled(std::chrono::seconds(10)))) << "what was left in it runs on";
  ::waitpid(sleeper, nullptr, WNOHANG);
  EXPECT_TRUE(fs::exists(running / "run-1")) << "the group of a suite still running was touched";
  fs::remove(running / "run-1");
  fs::remove(running);
}

INSTANTIATE_TEST_SUITE_P(Row, FaultyTool, testing::ValuesIn(tool_rows()),
                         [](const testing::TestParamInfo<ToolRow>& row) {
                           return suite::row_test_name(row.param.name);
                         });

}  // namespace

namespace {

// A run that takes the terminal's foreground for its own group gives it back
// when it ends, so that a Ctrl-C during the next case reaches the suite: the
// next case's tool finds the suite's group in the foreground. The suite runs
// on a pseudo-terminal of its own (script).
TEST(FaultyTool, TheTerminalIsTakenBackAfterEachRun) {
  live::IsolatedHome scratch;
  const fs::path tool = scratch.path() / "vek";
  live::write_file(tool, R"(#!/bin/sh
case "$2" in
  clear-psyche) exec perl -e 'use POSIX (); open(my $t, "+<", "/dev/tty") or exit 9;
    $SIG{TTOU} = "IGNORE"; POSIX::tcsetpgrp(fileno($t), getpgrp()) or exit 8; exit 0' ;;
  list-psyches) echo "No psyche agents." >&2
    exec perl -e 'use POSIX (); open(my $t, "+<", "/dev/tty") or exit 9;
      exit(POSIX::tcgetpgrp(fileno($t)) == getpgrp(getppid()) ? 0 : 7)' ;;
esac
exit 2
)");
  ::chmod(tool.c_str(), 0755);
  suite::RunOptions options;
  options.wrapper = {"/bin/bash", "-c", "exec script -qefc \"$(printf '%q ' \"$@\")\" /dev/null", "bash"};
  const suite::SuiteOutcome run =
      suite::run(GOLDEN_LIVE, {"--gtest_filter=live.golden_clear_psyche_none:live.golden_list_psyches_empty"},
                 {{"VEK_BINARY", tool.string()}}, scratch.path(), options);
  ASSERT_EQ(run.cases.size(), 2u) << run.out << run.err;
  for (const auto& [name, result] : run.cases) EXPECT_TRUE(result.passed) << name << ": " << result.message;
  EXPECT_EQ(run.exit_code, 0) << run.out;
}

// An interrupted run of several cases leaves no report in a directory of
// reports: not the name it reserved there, empty, nor the temporary file
// the report was being written to; nor the directory, where the run made
// it. One that was there stays, with what it held.
TEST(FaultyTool, AnInterruptedRunLeavesNoEmptyReport) {
  struct Case {
    const char* signal;
    int number;
    bool dir_there;  ///< the directory of reports there before, holding a file
  };
  for (const auto& [name, number, dir_there] : {Case{"INT", SIGINT, false}, Case{"TERM", SIGTERM, true}}) {
    SCOPED_TRACE(name);
    live::IsolatedHome scratch;
    const fs::path reports = scratch.path() / "reports";
    if (dir_there) {
      fs::create_directories(reports / "sub");
      live::write_file(reports / "sub" / "mine", "");
    }
    const fs::path tool = scratch.path() / "vek";
    const fs::path pids = scratch.path() / "pids";
    live::write_file(tool, "#!/bin/sh\n" + interrupt_script(name));
    live::write_file(pids, "");
    ::chmod(tool.c_str(), 0755);
    suite::RunOptions options;
    options.output = dir_there ? "json:reports/sub/new/" : "json:reports/";
    const suite::SuiteOutcome run =
        suite::run(GOLDEN_LIVE, {"--gtest_filter=live.golden_clear_psyche_none:live.golden_list_empty"},
                   {{"VEK_BINARY", tool.string()}, {"FAKE_PIDS", pids.string()}}, scratch.path(), options);
    suite::expect_outcome(run, {"", "", -1, number, true, 0}, pids);
    if (!dir_there) {
      EXPECT_FALSE(fs::exists(reports)) << "the directory of reports it made was left";
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(reports)) {
      if (entry.path() != reports / "sub" && entry.path() != reports / "sub" / "mine") {
        ADD_FAILURE() << "left: " << entry.path();
      }
    }
    EXPECT_TRUE(fs::exists(reports / "sub" / "mine")) << "a file that was there went";
  }
}

// An interrupt while --update-golden rewrites a golden file leaves no
// temporary file beside it.
TEST(FaultyTool, InterruptedGoldenUpdateLeavesNoTemporaryFile) {
  live::IsolatedHome scratch;
  const fs::path tool = scratch.path() / "vek";
  const fs::path suite_pid = scratch.path() / "suite.pid";
  // A long standard output keeps the rewrite of list_empty.stdout going long
  // enough to interrupt; the hint lets the case pass, so that it is written.
  live::write_file(tool,
                   "#!/bin/sh\necho $PPID >\"$SUITE_PID\"\nhead -c 400000000 /dev/zero\n"
                   "echo 'No online live agents. Pass --all to include offline.' >&2\nexit 0\n");
  ::chmod(tool.c_str(), 0755);
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const auto temporary_files = [] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(ALT_GOLDEN_DIR)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  };

  auto run = std::async(std::launch::async, [&] {
    // No deadline: the rewrite is what the test waits for, however slowly a busy machine gets there.
    // Run once, without a snapshot: the write follows the first run.
    return suite::run(GOLDEN_LIVE_ALT,
                      {"--update-golden", "--timeout=0", "--snapshot-runs=0", "--snapshots=off",
                       "--gtest_filter=live.golden_list_empty"},
                      {{"VEK_BINARY", tool.string()}, {"SUITE_PID", suite_pid.string()}, {"CI", std::nullopt}},
                      scratch.path());
  });
  bool interrupted = false;
  while (!interrupted && run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (!temporary_files().empty()) {
      ::kill(std::stoi(live::read_file(suite_pid)), SIGINT);
      interrupted = true;
    }
  }
  const suite::SuiteOutcome result = run.get();
  const std::vector<std::string> left = temporary_files();
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  ASSERT_TRUE(interrupted) << "the rewrite was never seen\n" << result.out << result.err;
  EXPECT_EQ(result.signal, SIGINT) << result.out << result.err;
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
  EXPECT_TRUE(result.left_in_tmpdir.empty()) << fmt::format("{}", fmt::join(result.left_in_tmpdir, " "));
}

// The suite's own test programs are interrupted as the suite is: one ended
// by SIGTERM while the tool of the row it runs hangs ends that row's suite
// and tool at once, removes the row's scratch home, and leaves nothing in
// its TMPDIR. The row's suite, killed, leaves its cgroups to a later run.
TEST(SelfTests, AnInterruptedTestProgramEndsWhatItStartedAndLeavesNothing) {
  // There the row's suite, killed, leaves its tool: a process in a group of
  // its own, which only the suite could have ended (docs/hosts.md).
  if (live::runs_held_by_group_alone()) GTEST_SKIP() << "this host holds a run by its process group alone";
  live::IsolatedHome scratch;
  const fs::path program_pid = scratch.path() / "program.pid";
  // The program's TMPDIR, where the row makes its scratch home, and the
  // row's pid file there: its tool notes itself once it hangs.
  std::promise<fs::path> run_scratch;
  std::future<fs::path> run_scratch_known = run_scratch.get_future();
  fs::path tmpdir;
  const auto tool_pid = [&]() -> std::string {
    if (tmpdir.empty()) {
      if (run_scratch_known.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "";
      tmpdir = run_scratch_known.get() / "tmp";
    }
    std::error_code error;
    for (fs::directory_iterator it(tmpdir, error), end; !error && it != end; it.increment(error)) {
      std::ifstream pids(it->path() / "pids");
      std::string pid;
      if (pids >> pid) return pid;
    }
    return "";
  };
  suite::RunOptions options;
  options.before_run = [&](const fs::path& dir) { run_scratch.set_value(dir); };
  options.wrapper = noting_pid(program_pid);
  options.output = "json:" + (scratch.path() / "report.json").string();
  auto run = std::async(std::launch::async, [&] {
    return suite::run(SUITE_TESTS,
                      {"--gtest_filter=Row/FaultyProcess.EndsBoundedWithNothingLeft/never_exits_timeout_2"}, {},
                      scratch.path(), options);
  });
  // Until the row's tool hangs, however slowly a busy machine gets there;
  // the row itself ends within its 2 s if no signal comes.
  std::string tool;
  while ((tool = tool_pid()).empty() && run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_FALSE(tool.empty()) << "the row's tool never ran";
  ::kill(std::stoi(live::read_file(program_pid)), SIGTERM);
  const suite::SuiteOutcome result = run.get();
  EXPECT_EQ(result.signal, SIGTERM) << result.out << result.err;
  EXPECT_EQ(result.left_running, 0u) << "the row's suite or tool outlived the program";
  EXPECT_TRUE(result.left_in_tmpdir.empty()) << fmt::format("{}", fmt::join(result.left_in_tmpdir, " "));
}

// A start waits for its child to exec. Should something freeze the child's
// group between the suite's thaw and the child's birth (another process,
// again and again), that wait holds the lock every start and the clean-up
// take: an interruption still ends the suite at once, the held child
// killed first, and leaves no group.
TEST(Interrupts, EndASuiteWhoseStartIsHeldByAFrozenChild) {
  if (!run_cgroups_work())
    GTEST_SKIP() << "the suite cannot give each run a cgroup here, or LIVE_CGROUPS turns them off";
  live::IsolatedHome scratch;
  const fs::path tool = scratch.path() / "vek";
  live::write_file(tool, "#!/bin/sh\nexit 0\n");
  ::chmod(tool.c_str(), 0755);
  const fs::path suite_pid = scratch.path() / "suite.pid";
  suite::RunOptions options;
  options.wrapper = noting_pid(suite_pid);
  auto run = std::async(std::launch::async, [&] {
    // A tool frozen once it runs times out soon, and the next start comes.
    return suite::run(GOLDEN_LIVE,
                      {"--timeout=1", "--gtest_repeat=1000000", "--gtest_filter=live.golden_clear_psyche_none"},
                      {{"VEK_BINARY", tool.string()}}, scratch.path(), options);
  });
  const auto ended = [&](std::chrono::milliseconds within) {
    return !run.valid() || run.wait_for(within) == std::future_status::ready;
  };
  pid_t pid = 0;
  std::optional<fs::path> group;
  const auto thaw = [&] {
    std::error_code error;
    for (fs::recursive_directory_iterator it(group.value_or(""), error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == "cgroup.freeze") std::ofstream(it->path()) << "0";
    }
  };
  // However the test ends, the suite ends first, thawed if need be.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } end_suite{[&] {
    if (ended(std::chrono::milliseconds(0))) return;
    if (pid > 0) ::kill(pid, SIGINT);
    while (!ended(std::chrono::milliseconds(100))) thaw();
  }};
  // The suite's group, once it has said so by making it.
  while (!group && !ended(std::chrono::milliseconds(5))) {
    std::error_code error;
    const std::string noted = fs::exists(suite_pid, error) ? live::read_file(suite_pid) : "";
    if (noted.empty() || noted.back() != '\n') continue;
    pid = std::stoi(noted);
    for (fs::directory_iterator it(*own_cgroup_dir(), error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().find(fmt::format("-{}-", pid)) != std::string::npos) group = it->path();
    }
  }
  ASSERT_TRUE(group) << "the suite made no cgroup";
  // Its newest run group frozen again and again, until a start is held
  // (the suite's main thread waits in the kernel), within a generous bound.
  std::atomic<bool> stop{false};
  std::thread freezer([&] {
    while (!stop) {
      long newest = -1;
      std::error_code error;
      for (fs::directory_iterator it(*group, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("run-")) newest = std::max(newest, std::atol(name.c_str() + 4));
      }
      if (newest >= 0) {
        std::ofstream(*group / fmt::format("run-{}", newest) / "cgroup.freeze") << "1";
      }
    }
  });
  const auto state = [&] {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  // Held: the main thread waits in the kernel for its child's birth, as a
  // start does for a millisecond, but for long.
  const auto waits_for_child = [&] {
    std::ifstream wchan(fmt::format("/proc/{}/wchan", pid));
    std::string where;
    wchan >> where;
    return state() == 'D' && where == "kernel_clone";
  };
  // On an idle machine a start is caught within a second; on a busy one
  // the freezer may never win the race, and the interruption is tried on
  // whatever the suite is doing then.
  const auto held_until = std::chrono::steady_clock::now() + live::scaled(std::chrono::seconds(10));
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < held_until && !ended(std::chrono::milliseconds(1))) {
    if (!waits_for_child()) continue;
    const auto since = std::chrono::steady_clock::now();
    while (waits_for_child() && std::chrono::steady_clock::now() - since < std::chrono::milliseconds(200)) {
    }
    held = waits_for_child();
  }
  stop = true;
  freezer.join();
  ::kill(pid, SIGINT);
  const bool in_time = ended(live::scaled(std::chrono::seconds(10)));
  while (!ended(std::chrono::milliseconds(100))) thaw();  // so that the test itself ends
  const suite::SuiteOutcome result = run.get();
  if (!held) std::cout << "note: no start was caught held, so the interruption ended a suite that was not held\n";
  RecordProperty("start_held", held ? "yes" : "no");
  EXPECT_TRUE(in_time) << "the interruption did not end the suite";
  EXPECT_EQ(result.signal, SIGINT) << result.out.substr(0, 2000) << result.err;
  EXPECT_FALSE(fs::exists(*group)) << "cgroup left: " << *group;
}

}  // namespace

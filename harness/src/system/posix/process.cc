// POSIX: posix_spawn into a process group of the child's own, both output
// pipes drained with poll, and the system's seam (process_host.h) for what
// the tool leaves behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/interrupt.h"
#include "live/process.h"
#include "process_host.h"

extern char** environ;

namespace live {
namespace {

std::string describe_errno(int err) { return std::system_category().message(err); }

// A descriptor that landed on 0, 1 or 2 (possible when the suite itself runs
// with a standard stream closed) would be clobbered by the child's own dup2
// calls, so such descriptors are moved above them first.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw std::system_error(errno, std::system_category(), "fcntl");
  return UniqueFd(moved);
}

/// The mark of the runs this process starts: its own pid and a count, below
/// the mark it inherited when it is itself a run of another suite.
std::string next_run_mark() {
  static const std::string base = [] {
    const char* inherited = std::getenv(std::string(host::kRunMarkVariable).c_str());
    const std::string own = fmt::format("{}", ::getpid());
    return inherited != nullptr && *inherited != '\0' ? fmt::format("{}/{}", inherited, own) : own;
  }();
  static std::atomic<unsigned long> count = 0;
  return fmt::format("{}.{}", base, ++count);
}

/// The child's environment: the parent's, with the overrides applied in
/// order, and the run's mark last.
std::vector<std::string> child_environment(const ProcessSpec& spec, const std::string& mark) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  const auto set = [&](const std::string& name, const std::optional<std::string>& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  };
  for (const auto& [name, value] : spec.env) set(name, value);
  set(std::string(host::kRunMarkVariable), mark);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnActions {
 public:
  SpawnActions() { check(posix_spawn_file_actions_init(&actions_)); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void chdir(const char* dir) { check(posix_spawn_file_actions_addchdir_np(&actions_, dir)); }
  void close_others() { check(host::close_other_descriptors(&actions_)); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  static void check(int err) {
    if (err != 0) throw RunError(fmt::format("cannot prepare the child: {}", describe_errno(err)));
  }
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals and default dispositions, not
    // with whatever the runner's thread happens to have.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // A group of its own, so that the child and everything it starts can be
    // killed at once, and a Ctrl-C at the terminal reaches only the suite,
    // which then cleans up.
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Reading needs only this much room: most tools write a few lines, and a
// buffer grown for room it never uses costs a copy into fresh pages. A long
// stream still gets long reads, since the room doubles with the buffer.
constexpr std::size_t kReadRoom = 4096;

enum class Read { more, end, over_cap };

/// Reads what is available on `fd` into `sink`, which may hold at most
/// `cap` bytes. On a read error the stream counts as empty.
Read read_some(int fd, ByteBuffer& sink, std::size_t cap) {
  for (;;) {
    ssize_t n = 0;
    if (sink.size() >= cap) {
      char probe = 0;  // one byte more than the cap is all it takes to know
      n = ::read(fd, &probe, 1);
      if (n > 0) return Read::over_cap;
    } else {
      char* tail = sink.reserve_tail(std::min(kReadRoom, cap - sink.size()), cap);
      n = ::read(fd, tail, std::min(sink.spare(), cap - sink.size()));
      if (n > 0) {
        sink.commit(static_cast<std::size_t>(n));
        return Read::more;
      }
    }
    if (n == 0) return Read::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Read::more;
    sink.clear();
    return Read::end;
  }
}

using Clock = std::chrono::steady_clock;

// What the tool left behind may take this long to kill and reap; many
// processes die slowly on a loaded machine.
constexpr std::chrono::milliseconds kSweepBound{5000};

// Without a pidfd (kernels before 5.3) the child's exit is noticed by asking
// at this interval.
constexpr std::chrono::milliseconds kExitPollInterval{10};

ExitStatus exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {static_cast<int32_t>(info.si_status), 0};
  return {std::nullopt, info.si_status};
}

/// A started child, the leader of its own process group, and the run it
/// leads. Until it is reaped its pid, and so its group's number, cannot be
/// reused, which makes killing the group safe. No wait after a kill is
/// without a bound.
class Child {
 public:
  Child(RunIdentity run, std::string program) : run_(std::move(run)), program_(std::move(program)) {
    exit_fd_ = host::open_exit_fd(run_.leader);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (finished_) return;
    try {
      kill_all();
      finish(nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "live: %s\n", e.what());
    }
  }

  /// Readable once the child has exited; -1 without a pidfd.
  int exit_fd() const { return exit_fd_.get(); }
  bool exited() const { return exited_.has_value(); }

  /// Whether the child has exited, leaving it unreaped.
  bool check_exit() {
    if (exited_) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(run_.leader), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno != EINTR) throw RunError(fmt::format("cannot wait for {}: {}", program_, describe_errno(errno)));
    }
    if (info.si_pid == 0) return false;  // still running
    exited_ = exit_status_of(info);
    return true;
  }

  /// Kills the child's group and the child itself, which may have left it.
  void kill_all() const {
    ::kill(-run_.leader, SIGKILL);
    ::kill(run_.leader, SIGKILL);
  }

  /// Waits for the exit of a killed child, at most kKillBound.
  bool await_exit_after_kill() {
    const auto until = Clock::now() + kKillBound;
    while (!check_exit()) {
      if (Clock::now() >= until) return false;
      pollfd fd{exit_fd(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      ::poll(&fd, 1, exit_fd() < 0 ? static_cast<int>(kExitPollInterval.count()) : static_cast<int>(left.count()));
    }
    return true;
  }

  /// Kills what is left of the group, reaps the child, then kills and reaps
  /// whatever else the run left behind, in any group or session. A child
  /// that has not exited is killed first and given kKillBound; one that
  /// still has not (a process it started may be tracing it) gets another
  /// kKillBound once the leftovers are gone.
  void finish(ProcessResult* result) {
    finished_ = true;
    if (!check_exit()) {
      kill_all();
      await_exit_after_kill();
    }
    host::Sweep sweep;
    {
      auto held = cleanup_lock();
      ::kill(-run_.leader, SIGKILL);  // before the reap, while the group's number is still ours
      if (exited_) reap_leader();
      untrack_run(run_.leader, held);
      const std::vector<RunIdentity> others = tracked_runs(held);
      sweep = host::sweep_leftovers(run_, others, others.empty(), Clock::now() + kSweepBound);
    }
    if (!exited_) {
      if (!await_exit_after_kill()) {
        throw RunError(fmt::format("{} (pid {}) did not end within {} ms of being killed", program_, run_.leader,
                                   2 * kKillBound.count()));
      }
      reap_leader();
    }
    if (result != nullptr) {
      result->status = *exited_;
      result->leftovers_killed = sweep.killed;
      result->survivors = sweep.survivors;
    }
  }

 private:
  void reap_leader() {
    int status = 0;
    while (::waitpid(run_.leader, &status, 0) < 0) {
      if (errno != EINTR) break;  // already reaped (ECHILD) counts as done: the status came from waitid
    }
  }

  RunIdentity run_;
  std::string program_;
  UniqueFd exit_fd_;
  std::optional<ExitStatus> exited_;
  bool finished_ = false;
};

int poll_timeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

/// Drains both pipes until each reaches end of file and the child has
/// exited, or until the deadline, a stream's cap or the grace after the
/// exit ends it.
void drain(const ProcessSpec& spec, Child& child, UniqueFd& out_fd, UniqueFd& err_fd, ProcessResult& result) {
  std::optional<Clock::time_point> deadline;
  if (spec.timeout && spec.timeout->count() > 0) deadline = Clock::now() + *spec.timeout;
  const std::size_t cap = spec.max_output.value_or(SIZE_MAX);
  std::optional<Clock::time_point> grace_end;
  const auto note_exit = [&] { grace_end = Clock::now() + spec.grace; };
  // Kills everything and waits, bounded, for the child's exit.
  const auto kill_and_await = [&] {
    child.kill_all();
    if (child.await_exit_after_kill()) note_exit();
  };
  for (;;) {
    // With both pipes at end of file only the exit is left to wait for.
    if (!child.exited() && (child.exit_fd() < 0 || (!out_fd.valid() && !err_fd.valid())) && child.check_exit()) {
      note_exit();
    }
    if (child.exited() && !out_fd.valid() && !err_fd.valid()) return;

    std::optional<Clock::time_point> until = child.exited() ? grace_end : deadline;
    if (!child.exited() && child.exit_fd() < 0) {
      const auto tick = Clock::now() + kExitPollInterval;
      until = until ? std::min(*until, tick) : tick;
    }
    if (until && Clock::now() >= *until) {
      if (!child.exited() && deadline && Clock::now() >= *deadline) {
        // Out of time: kill everything; what is still in the pipes is read
        // during the grace that follows.
        result.timed_out = true;
        kill_and_await();
        if (!child.exited()) return;  // it would not die; finish() says so
        continue;
      }
      if (child.exited()) {
        // Something the child started keeps a pipe open: keep what was read.
        result.out_held_open = !result.timed_out && out_fd.valid();
        result.err_held_open = !result.timed_out && err_fd.valid();
        out_fd.reset();
        err_fd.reset();
        return;
      }
    }

    pollfd fds[3] = {{out_fd.get(), POLLIN, 0},
                     {err_fd.get(), POLLIN, 0},
                     {child.exited() ? -1 : child.exit_fd(), POLLIN, 0}};  // poll ignores a negative fd
    if (::poll(fds, 3, poll_timeout(until)) < 0) {
      if (errno == EINTR) continue;
      // Give up on both streams; closing them lets a writing child finish.
      result.out.clear();
      result.err.clear();
      out_fd.reset();
      err_fd.reset();
      continue;
    }
    const auto take = [&](const pollfd& polled, UniqueFd& fd, ByteBuffer& sink, bool& over_cap) {
      if (polled.revents == 0) return;
      const Read read = read_some(fd.get(), sink, cap);
      if (read == Read::end) fd.reset();
      if (read == Read::over_cap) over_cap = true;
    };
    take(fds[0], out_fd, result.out, result.out_over_cap);
    take(fds[1], err_fd, result.err, result.err_over_cap);
    if (result.out_over_cap || result.err_over_cap) {
      // The cap ends the run at once: nothing more is read.
      out_fd.reset();
      err_fd.reset();
      if (!child.exited()) kill_and_await();
      return;
    }
    if (fds[2].revents != 0 && child.check_exit()) note_exit();
  }
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ < 0) return;
  // After close() fails the descriptor is gone all the same (also on EINTR),
  // so it is never retried; only a bad descriptor, a bug, is worth a word.
  if (::close(std::exchange(fd_, -1)) != 0 && errno == EBADF) {
    std::fputs("live: close() on a descriptor that was not open\n", stderr);
  }
}

Pipe Pipe::open() {
  int fds[2];
  if (int err = host::open_pipe(fds); err != 0) throw std::system_error(err, std::system_category(), "pipe");
  return Pipe{above_stdio(UniqueFd(fds[0])), above_stdio(UniqueFd(fds[1]))};
}

ProcessResult run_process(const ProcessSpec& spec) {
  host::prepare_for_children();
  Pipe in;
  Pipe out;
  Pipe err;
  try {
    in = Pipe::open();
    out = Pipe::open();
    err = Pipe::open();
  } catch (const std::system_error& e) {
    throw RunError(fmt::format("cannot create pipes for {}: {}", spec.program, e.code().message()));
  }
  host::widen_pipe(out.read.get());
  host::widen_pipe(err.read.get());

  SpawnActions actions;
  if (spec.working_dir) actions.chdir(spec.working_dir->c_str());
  actions.dup2(in.read.get(), STDIN_FILENO);
  actions.dup2(out.write.get(), STDOUT_FILENO);
  actions.dup2(err.write.get(), STDERR_FILENO);
  // Only the three pipes: not what the suite inherited (a ctest log, say),
  // nor another thread's pipes.
  actions.close_others();
  SpawnAttr attr;

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  RunIdentity run{0, next_run_mark()};
  std::vector<std::string> env_strings = child_environment(spec, run.mark);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  int spawn_error = 0;
  {
    // Held across the start, so an interruption finds the run registered.
    auto held = cleanup_lock();
    spawn_error = ::posix_spawn(&run.leader, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (spawn_error == 0) track_run(run, held);
  }
  in = Pipe{};
  out.write.reset();
  err.write.reset();
  if (spawn_error != 0) {
    if (spec.working_dir && spawn_error == ENOENT && !std::filesystem::is_directory(*spec.working_dir)) {
      throw RunError(fmt::format("cannot start {} in {}: {}", spec.program, spec.working_dir->string(),
                                 describe_errno(spawn_error)));
    }
    if (spawn_error == EACCES && std::filesystem::is_directory(spec.program)) {
      throw RunError(fmt::format("cannot start {}: it is a directory", spec.program));
    }
    if (spec.program.empty()) {
      throw RunError(fmt::format("cannot start the tool: its path is empty ({}); is VEK_BINARY set to nothing?",
                                 describe_errno(spawn_error)));
    }
    throw RunError(fmt::format("cannot start {}: {}", spec.program, describe_errno(spawn_error)));
  }

  Child child(std::move(run), spec.program);
  ProcessResult result;
  drain(spec, child, out.read, err.read, result);
  child.finish(&result);
  return result;
}

bool process_ended(ProcessId pid, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (host::process_running(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ProcessId current_process_id() { return ::getpid(); }

std::string signal_name(int signal) {
  const char* abbrev = host::signal_abbrev(signal);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

}  // namespace live

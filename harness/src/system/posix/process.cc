// POSIX: posix_spawn into a process group of the child's own, both output
// pipes and the child's exit watched with poll, and what the tool leaves
// behind swept through the system's seam (host.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "system/posix/host.h"
#include "system/process.h"
#include "system/process_backend.h"
#include "system/unique_fd.h"

namespace live {
namespace {

using backend::Clock;
using backend::Read;
using backend::Stream;

std::string describe_errno(int err) { return std::system_category().message(err); }

/// Both ends of a pipe, each close-on-exec from the moment it exists.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A descriptor that landed on 0, 1 or 2 (possible when the suite itself runs
// with a standard stream closed) would be clobbered by the child's own dup2
// calls, so such descriptors are moved above them first.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw std::system_error(errno, std::system_category(), "fcntl");
  return UniqueFd(moved);
}

Pipe open_pipe() {
  int fds[2];
  if (int err = host::open_pipe(fds); err != 0) throw std::system_error(err, std::system_category(), "pipe");
  return Pipe{above_stdio(UniqueFd(fds[0])), above_stdio(UniqueFd(fds[1]))};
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
    if (err != 0) backend::fail_prepare(describe_errno(err));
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

// Without a pidfd (kernels before 5.3) the child's exit is noticed by asking
// at this interval.
constexpr std::chrono::milliseconds kExitPollInterval{10};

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

ExitStatus exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {static_cast<int32_t>(info.si_status), 0};
  return {std::nullopt, info.si_status};
}

int poll_timeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

/// A started child, the leader of its own process group. Until it is reaped
/// its pid, and so its group's number, cannot be reused, which makes killing
/// the group safe.
class PosixChild final : public backend::StartedChild {
 public:
  PosixChild(pid_t pid, std::string program, std::string mark, UniqueFd out, UniqueFd err, bool held_terminal,
             std::unique_ptr<host::RunGroup> group)
      : pid_(pid),
        program_(std::move(program)),
        mark_(std::move(mark)),
        exit_fd_(host::open_exit_fd(pid)),
        held_terminal_(held_terminal),
        group_(std::move(group)) {
    streams_[0].fd = std::move(out);
    streams_[1].fd = std::move(err);
  }

  ProcessId leader() const override { return pid_; }
  const std::string& mark() const override { return mark_; }

  std::optional<ExitStatus> poll_exit() override {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno != EINTR) throw RunError(fmt::format("cannot wait for {}: {}", program_, describe_errno(errno)));
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    return exit_status_of(info);
  }

  void kill_all() const override {
    // Its cgroup first, where it has one: every process at once.
    if (group_) group_->kill();
    // The leader too: it may have left its process group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  std::optional<ExitStatus> await_exit(std::chrono::milliseconds bound) override {
    const auto until = Clock::now() + bound;
    for (;;) {
      if (auto status = poll_exit()) return status;
      if (Clock::now() >= until) return std::nullopt;
      pollfd fd{exit_fd_.get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      ::poll(&fd, 1, exit_fd_.valid() ? static_cast<int>(left.count()) : static_cast<int>(kExitPollInterval.count()));
    }
  }

  void capture_into(ByteBuffer& out, ByteBuffer& err, std::size_t cap) override {
    streams_[0].sink = &out;
    streams_[1].sink = &err;
    cap_ = cap;
  }
  bool open(Stream stream) const override { return at(stream).fd.valid(); }
  void close(Stream stream) override { at(stream).fd.reset(); }

  bool wait(std::optional<Clock::time_point> until, bool exited) override {
    if (!exited && !exit_fd_.valid()) {
      const auto tick = Clock::now() + kExitPollInterval;
      until = until ? std::min(*until, tick) : tick;
    }
    polled_[0] = {streams_[0].fd.get(), POLLIN, 0};
    polled_[1] = {streams_[1].fd.get(), POLLIN, 0};
    polled_[2] = {exited ? -1 : exit_fd_.get(), POLLIN, 0};  // poll ignores a negative fd
    for (;;) {
      if (::poll(polled_, 3, poll_timeout(until)) >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  std::optional<Read> take(Stream stream) override {
    const pollfd& polled = polled_[stream == Stream::out ? 0 : 1];
    Captured& captured = at(stream);
    if (polled.revents == 0 || !captured.fd.valid()) return std::nullopt;
    return read_some(captured.fd.get(), *captured.sink, cap_);
  }

  backend::Leftovers sweep(std::span<const backend::StartedChild* const> others, bool exited) override {
    // What its cgroup holds ends at once, however many; the sweep then finds
    // only what left the group (a tool with the rights to move itself).
    backend::Leftovers in_group;
    if (group_ && group_->populated()) {
      for (const pid_t member : group_->members()) in_group.killed += member != pid_ ? 1 : 0;
      group_->kill();
    }
    ::kill(-pid_, SIGKILL);  // before the reap, while the group's number is still ours
    if (exited) reap();
    if (group_) {
      in_group.survivors = group_->end(Clock::now() + kKillBound);
      in_group.killed -= static_cast<int>(in_group.survivors.size());
    }
    // Its own time, whatever the group took.
    backend::Leftovers left = host::sweep_leftovers(*this, others, Clock::now() + kSweepBound);
    left.killed += std::max(0, in_group.killed);
    left.survivors.insert(left.survivors.end(), in_group.survivors.begin(), in_group.survivors.end());
    return left;
  }

  void settle(backend::Leftovers&) override {
    // The sweep waited for its own; what the run may have taken is given back.
    host::take_back_terminal(held_terminal_, pid_);
  }

  void reap() override {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) break;  // already reaped (ECHILD) counts as done: the status came from waitid
    }
  }

 private:
  struct Captured {
    UniqueFd fd;
    ByteBuffer* sink = nullptr;
  };
  Captured& at(Stream stream) { return streams_[stream == Stream::out ? 0 : 1]; }
  const Captured& at(Stream stream) const { return streams_[stream == Stream::out ? 0 : 1]; }

  pid_t pid_;
  std::string program_;
  std::string mark_;
  UniqueFd exit_fd_;
  Captured streams_[2];
  std::size_t cap_ = SIZE_MAX;
  pollfd polled_[3] = {};
  bool held_terminal_;                     ///< the terminal's foreground was with the suite as the run started
  std::unique_ptr<host::RunGroup> group_;  ///< its cgroup, where runs have them
};

}  // namespace

namespace backend {

void prepare_for_children() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::adopt_orphans();
    // Children are waited for here: a SIGCHLD ignored by whoever started us
    // would have them reaped behind our back.
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 &&
        (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0)) {
      struct sigaction waited {};
      waited.sa_handler = SIG_DFL;
      sigemptyset(&waited.sa_mask);
      ::sigaction(SIGCHLD, &waited, nullptr);
    }
  });
}

std::unique_ptr<StartedChild> start_child(const ProcessSpec& spec, const std::vector<std::string>& environment,
                                          const std::string& mark) {
  prepare_for_children();
  Pipe in;
  Pipe out;
  Pipe err;
  try {
    in = open_pipe();
    out = open_pipe();
    err = open_pipe();
  } catch (const std::system_error& e) {
    fail_pipes(spec, e.code().message());
  }
  host::widen_pipe(out.read.get());
  host::widen_pipe(err.read.get());

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = environment;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  const host::ChildSetup setup{spec.program.c_str(),
                               argv.data(),
                               envp.data(),
                               spec.working_dir ? spec.working_dir->c_str() : nullptr,
                               {in.read.get(), out.write.get(), err.write.get()}};
  // What the child starts with, for posix_spawn; spawn_into_cgroup does the
  // same in this order (linux_clone.cc).
  SpawnActions actions;
  if (setup.working_dir != nullptr) actions.chdir(setup.working_dir);
  for (int target = 0; target < 3; ++target) actions.dup2(setup.stdio[target], target);
  // Only the three pipes: not what the suite inherited (a ctest log, say),
  // nor another thread's pipes.
  actions.close_others();
  SpawnAttr attr;

  // Asked before the child exists: it may take the foreground at once.
  const bool held_terminal = host::foreground_with_suite();
  pid_t pid = 0;
  int spawn_error = 0;
  std::unique_ptr<host::RunGroup> group = host::spawn_in_group(
      [&](int cgroup) -> host::SpawnResult {
        if (cgroup >= 0) return host::spawn_into_cgroup(setup, cgroup, pid);
        return {::posix_spawn(&pid, setup.program, actions.get(), attr.get(), setup.argv, setup.envp)};
      },
      spawn_error);
  // Nothing on standard input: the tool reads end of file at once.
  in = Pipe{};
  if (spawn_error != 0) fail_start(spec, describe_errno(spawn_error));
  return std::make_unique<PosixChild>(pid, spec.program, mark, std::move(out.read), std::move(err.read), held_terminal,
                                      std::move(group));
}

void free_waiting_starts() { host::kill_run_groups(); }

void end_everything_else(std::span<const StartedChild* const> runs, Clock::time_point until) {
  host::end_run_groups(until);
  host::kill_every_child(runs, until);
}

Containment contain_runs(std::string_view prefix, bool cgroups, std::optional<std::uint64_t> max_processes) {
  return host::contain_runs(prefix, cgroups, max_processes);
}

const char* signal_abbrev(int signal) { return host::signal_abbrev(signal); }

}  // namespace backend

bool process_ended(ProcessId pid, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (host::process_running(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ProcessId current_process_id() { return ::getpid(); }

}  // namespace live

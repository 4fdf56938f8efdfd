#include "live/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "live/interrupt.h"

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

/// The child's environment: the parent's, with the overrides applied in order.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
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
// Wider pipes let a busy writer run longer between our reads; 1 MiB is the
// default limit for unprivileged processes.
constexpr int kPipeSize = 1 << 20;

/// Reads what is available on `fd` into `sink`. Returns false at end of file
/// or on a read error; on an error the stream counts as empty.
bool read_some(int fd, ByteBuffer& sink) {
  for (;;) {
    char* tail = sink.reserve_tail(kReadRoom);
    ssize_t n = ::read(fd, tail, sink.spare());
    if (n > 0) {
      sink.commit(static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    sink.clear();
    return false;
  }
}

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) the child's exit is noticed by asking
// at this interval.
constexpr std::chrono::milliseconds kExitPollInterval{10};

ExitStatus exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {static_cast<int32_t>(info.si_status), 0};
  return {std::nullopt, info.si_status};
}

/// A started child, the leader of its own process group. Until it is reaped
/// its pid, and so its group's number, cannot be reused, which makes killing
/// the group safe. However the run ends, the group is killed and the child
/// reaped.
class Child {
 public:
  Child(pid_t pid, std::string program) : pid_(pid), program_(std::move(program)) {
    // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill_group();
    try {
      reap();
    } catch (const RunError& e) {
      std::fprintf(stderr, "live: %s\n", e.what());
    }
  }

  /// Readable once the child has exited; -1 without a pidfd.
  int exit_fd() const { return pidfd_.get(); }
  bool exited() const { return exited_.has_value(); }

  /// Whether the child has exited, leaving it unreaped; `block` waits for it.
  bool check_exit(bool block) {
    if (exited_) return true;
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
      if (errno != EINTR) throw RunError(fmt::format("cannot wait for {}: {}", program_, describe_errno(errno)));
    }
    if (info.si_pid == 0) return false;  // WNOHANG: still running
    exited_ = exit_status_of(info);
    return true;
  }

  void kill_group() const { ::kill(-pid_, SIGKILL); }

  /// Kills what is left of the group, then reaps the child.
  ExitStatus reap() {
    check_exit(true);
    kill_group();
    untrack_group(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw RunError(fmt::format("cannot wait for {}: {}", program_, describe_errno(errno)));
    }
    reaped_ = true;
    return *exited_;
  }

 private:
  pid_t pid_;
  std::string program_;
  UniqueFd pidfd_;
  std::optional<ExitStatus> exited_;
  bool reaped_ = false;
};

int poll_timeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

/// Drains both pipes until each reaches end of file and the child has
/// exited, or until the deadline or the grace after the exit runs out.
void drain(const ProcessSpec& spec, Child& child, UniqueFd& out_fd, UniqueFd& err_fd, ProcessResult& result) {
  std::optional<Clock::time_point> deadline;
  if (spec.timeout && spec.timeout->count() > 0) deadline = Clock::now() + *spec.timeout;
  std::optional<Clock::time_point> grace_end;
  const auto note_exit = [&] { grace_end = Clock::now() + spec.grace; };
  for (;;) {
    // With both pipes at end of file only the exit is left to wait for.
    if (!child.exited() && (child.exit_fd() < 0 || (!out_fd.valid() && !err_fd.valid())) && child.check_exit(false)) {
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
        // Out of time: kill the whole group; what is still in the pipes is
        // read during the grace that follows.
        result.timed_out = true;
        child.kill_group();
        child.check_exit(true);
        note_exit();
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
    if (fds[0].revents != 0 && !read_some(out_fd.get(), result.out)) out_fd.reset();
    if (fds[1].revents != 0 && !read_some(err_fd.get(), result.err)) err_fd.reset();
    if (fds[2].revents != 0 && child.check_exit(false)) note_exit();
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ < 0) return;
  // After close() fails the descriptor is gone all the same (also on EINTR),
  // so it is never retried; only a bad descriptor, a bug, is worth a word.
  if (::close(std::exchange(fd_, -1)) != 0 && errno == EBADF) {
    std::fputs("live: close() on a descriptor that was not open\n", stderr);
  }
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

char* ByteBuffer::reserve_tail(std::size_t n) {
  if (capacity_ - size_ < n) {
    std::size_t wanted = std::max(size_ + n, capacity_ * 2);
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  return data_ + size_;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(reserve_tail(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

Pipe Pipe::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe2");
  return Pipe{above_stdio(UniqueFd(fds[0])), above_stdio(UniqueFd(fds[1]))};
}

ProcessResult run_process(const ProcessSpec& spec) {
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
  ::fcntl(out.read.get(), F_SETPIPE_SZ, kPipeSize);  // best effort: a refusal only costs speed
  ::fcntl(err.read.get(), F_SETPIPE_SZ, kPipeSize);

  SpawnActions actions;
  if (spec.working_dir) actions.chdir(spec.working_dir->c_str());
  // Every pipe end is close-on-exec, so the child keeps only these three and
  // no other thread's child ever inherits them.
  actions.dup2(in.read.get(), STDIN_FILENO);
  actions.dup2(out.write.get(), STDOUT_FILENO);
  actions.dup2(err.write.get(), STDERR_FILENO);
  SpawnAttr attr;

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = 0;
  int spawn_error = 0;
  {
    // Held across the start, so an interruption finds the child registered.
    auto held = cleanup_lock();
    spawn_error = ::posix_spawn(&pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (spawn_error == 0) track_group(pid, held);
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
    throw RunError(fmt::format("cannot start {}: {}", spec.program, describe_errno(spawn_error)));
  }

  Child child(pid, spec.program);
  ProcessResult result;
  drain(spec, child, out.read, err.read, result);
  result.status = child.reap();
  return result;
}

namespace {

bool process_running(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  std::FILE* stat = std::fopen(path.c_str(), "re");
  if (stat == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  // The state follows the command name, which is in parentheses and may hold any byte.
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X' && close[2] != '\0';
}

}  // namespace

bool process_ended(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (process_running(pid)) {
    if (Clock::now() >= until) return false;
    ::usleep(10'000);
  }
  return true;
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

std::string describe_exit(const ExitStatus& status) {
  if (status.code) return fmt::format("{}", *status.code);
  return fmt::format("-1 (killed by {})", signal_name(status.signal));
}

}  // namespace live

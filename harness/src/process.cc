#include "live/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>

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
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

constexpr std::size_t kReadChunk = 64 * 1024;
// Wider pipes let a busy writer run longer between our reads; 1 MiB is the
// default limit for unprivileged processes.
constexpr int kPipeSize = 1 << 20;

/// Reads what is available on `fd` into `sink`. Returns false at end of file
/// or on a read error; on an error the stream counts as empty.
bool read_some(int fd, ByteBuffer& sink) {
  for (;;) {
    char* tail = sink.reserve_tail(kReadChunk);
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

/// Drains both pipes until each reaches end of file.
void drain(UniqueFd& out_fd, UniqueFd& err_fd, ByteBuffer& out, ByteBuffer& err) {
  while (out_fd.valid() || err_fd.valid()) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);  // a negative fd is ignored by poll
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Give up on both streams; closing them lets a writing child finish.
      out.clear();
      err.clear();
      out_fd.reset();
      err_fd.reset();
      return;
    }
    if (fds[0].revents != 0 && !read_some(out_fd.get(), out)) out_fd.reset();
    if (fds[1].revents != 0 && !read_some(err_fd.get(), err)) err_fd.reset();
  }
}

ExitStatus wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunError(fmt::format("cannot wait for {}: {}", program, describe_errno(errno)));
  }
  if (WIFEXITED(status)) return {static_cast<int32_t>(WEXITSTATUS(status)), 0};
  return {std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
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
  int spawn_error = ::posix_spawn(&pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  // The child's ends, and stdin's write end, are closed at once: the child
  // sees end of input immediately, and end of file on the outputs arrives
  // when the child (and anything it started) has closed them.
  in = Pipe{};
  out.write.reset();
  err.write.reset();
  if (spawn_error != 0) {
    if (spec.working_dir && spawn_error == ENOENT && !std::filesystem::is_directory(*spec.working_dir)) {
      throw RunError(fmt::format("cannot start {} in {}: {}", spec.program, spec.working_dir->string(),
                                 describe_errno(spawn_error)));
    }
    throw RunError(fmt::format("cannot start {}: {}", spec.program, describe_errno(spawn_error)));
  }

  ProcessResult result;
  try {
    drain(out.read, err.read, result.out, result.err);
  } catch (...) {
    // Out of memory while capturing: never leave the child unreaped.
    out.read.reset();
    err.read.reset();
    wait_for(pid, spec.program);
    throw;
  }
  result.status = wait_for(pid, spec.program);
  return result;
}

}  // namespace live

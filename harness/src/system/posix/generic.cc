// Any POSIX system (macOS, the BSDs; Linux too, with LIVE_POSIX_HOST=generic):
// only what they all have, no /proc, pidfd, pipe2, openat2, subreaper or
// cgroup. A run is held by its process group: what stays in the group is
// killed with it, again and again for a moment, forks in flight too. A
// process that leaves the group (setsid, setpgid) is out of reach: nothing
// here can list the system's processes or tell whose one is. Mounts are told
// by their device number, so a bind mount of the same file system is not.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "system/posix/files.h"
#include "system/posix/host.h"

namespace live::host {
namespace {

// Killed processes are usually gone within a millisecond or two.
constexpr std::chrono::milliseconds kDeathPoll{1};
// How long an interrupted suite kills its runs' groups again and again: their
// leaders, left unreaped for their runs, answer to the end.
constexpr std::chrono::milliseconds kGroupSettle{100};
// Without a listing of its descriptors, this process looks at most this far.
constexpr int kMaxDescriptorSearched = 1 << 16;

/// Reaps the children of this process in group `group` that have ended,
/// up to one of `spared`: the leaders of runs, which their runs reap (a
/// tool may have moved itself into another run's group). Only as the
/// system's first process, to which orphans go: otherwise this process has
/// no child in a run's group but run leaders.
void reap_group(pid_t group, std::span<const pid_t> spared) {
  if (::getpid() != 1) return;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
        std::find(spared.begin(), spared.end(), info.si_pid) != spared.end()) {
      return;
    }
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

/// Kills every process of each of `groups`, again and again (a fork in
/// flight adds one after a kill) until none answers or `until`, reaping
/// those that come back to this process but `spared`. Whether one still
/// answered then: a process SIGKILL has not ended (frozen, stopped by a
/// tracer, or not this user's to signal) or a zombie not yet reaped, which
/// nothing here can tell apart.
bool kill_groups(std::span<const pid_t> groups, std::span<const pid_t> spared, Clock::time_point until) {
  for (;;) {
    bool answered = false;
    for (const pid_t group : groups) {
      if (::kill(-group, SIGKILL) == 0 || errno != ESRCH) answered = true;
      reap_group(group, spared);
    }
    if (!answered) return false;
    if (Clock::now() >= until) return true;
    std::this_thread::sleep_for(kDeathPoll);
  }
}

/// Whether `fd` is open and would stay open in a child that execs.
bool inherited(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

/// The descriptors above stderr that a child would inherit: from /dev/fd
/// where it lists this process's own (it shows the one reading it), else by
/// asking each number up to the limit on descriptors.
std::vector<int> inherited_descriptors() {
  std::vector<int> found;
  if (DIR* listing = ::opendir("/dev/fd")) {
    const int own = ::dirfd(listing);
    bool complete = false;
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      if (fd == own) complete = true;
      if (fd > STDERR_FILENO && fd != own && inherited(static_cast<int>(fd))) found.push_back(static_cast<int>(fd));
    }
    ::closedir(listing);
    if (complete) return found;
    found.clear();
  }
  rlimit limit{};
  int last = kMaxDescriptorSearched;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxDescriptorSearched));
  }
  for (int fd = STDERR_FILENO + 1; fd < last; ++fd) {
    if (inherited(fd)) found.push_back(fd);
  }
  return found;
}

struct SignalName {
  int number;
  const char* name;
};

constexpr SignalName kSignalNames[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"},   {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
    {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},     {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
    {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"},   {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
    {SIGCHLD, "CHLD"},     {SIGCONT, "CONT"}, {SIGSTOP, "STOP"},   {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"},     {SIGSYS, "SYS"},   {SIGWINCH, "WINCH"}, {SIGIO, "IO"},
#ifdef SIGPWR
    {SIGPWR, "PWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "STKFLT"},
#endif
#ifdef SIGEMT
    {SIGEMT, "EMT"},
#endif
#ifdef SIGINFO
    {SIGINFO, "INFO"},
#endif
};

}  // namespace

void adopt_orphans() {}  // no system call for it here: orphans go to init

int open_pipe(int fds[2]) {
  // Another run cannot spawn between the two calls: children start under the
  // clean-up lock, as this pipe is made.
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return 0;
}

int close_other_descriptors(posix_spawn_file_actions_t*) {
  // Made close-on-exec in this process rather than closed by the spawn: a
  // descriptor past the limit on descriptors cannot be named to the spawn
  // (EBADF), and this process never execs.
  // Close-on-exec is the only descriptor flag, and these lack it.
  for (const int fd : inherited_descriptors()) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) return errno;
  }
  return 0;
}

UniqueFd open_exit_fd(pid_t) { return UniqueFd(); }  // asked at intervals instead

void widen_pipe(int) {}

backend::Leftovers sweep_leftovers(const backend::StartedChild& run,
                                   std::span<const backend::StartedChild* const> others, Clock::time_point until) {
  // Its group is all this host can see of a run: counted as one, however
  // many it held, and named by its number if it still answers at the end
  // (the run's message then says that it may be a zombie).
  backend::Leftovers left;
  left.group_only = true;
  const pid_t group = run.leader();
  if (::kill(-group, 0) != 0 && errno == ESRCH) return left;
  std::vector<pid_t> leaders{group};
  for (const backend::StartedChild* other : others) leaders.push_back(other->leader());
  if (kill_groups({&group, 1}, leaders, until)) {
    left.survivors.push_back(group);
  } else {
    left.killed = 1;
  }
  return left;
}

void kill_every_child(std::span<const backend::StartedChild* const> runs, Clock::time_point until) {
  // The leaders are left unreaped (a run still waiting for its tool must not
  // find it gone), so each group answers to the end of the settle time.
  std::vector<pid_t> groups;
  for (const backend::StartedChild* run : runs) groups.push_back(run->leader());
  kill_groups(groups, groups, std::min(until, Clock::now() + kGroupSettle));
}

Containment contain_runs(std::string_view, bool, std::optional<std::uint64_t>) {
  return {"process group",
          "each run's process group killed at its end (this host cannot find a process that leaves the group)", ""};
}

// Never made here: runs have no cgroups.
RunGroup::RunGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
void kill_run_groups() {}
RunGroup::~RunGroup() = default;
bool RunGroup::populated() const { return false; }
std::vector<pid_t> RunGroup::members() const { return {}; }
void RunGroup::kill() const {}
std::vector<pid_t> RunGroup::end(Clock::time_point) { return {}; }

std::unique_ptr<RunGroup> spawn_in_group(const std::function<SpawnResult(int cgroup)>& spawn, int& spawn_error) {
  spawn_error = spawn(-1).error;
  return nullptr;
}

SpawnResult spawn_into_cgroup(const ChildSetup&, int, pid_t&) { return {ENOSYS, false}; }

void end_run_groups(Clock::time_point) {}

int open_directory_below(int dir, const char* name, int flags) {
  return open_directory_on_same_device(dir, name, flags);
}

int stat_entry(const std::filesystem::path& path, struct stat& st, bool& mount_root) {
  if (::lstat(path.c_str(), &st) != 0) return errno;
  mount_root = false;
  if (S_ISDIR(st.st_mode) && path.has_relative_path()) {
    // On another device than the directory above it: the root of a mount.
    // That directory is followed if it is a link (a temporary directory
    // may be one).
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    struct stat above {};
    mount_root = ::stat(parent.c_str(), &above) == 0 && above.st_dev != st.st_dev;
  }
  return 0;
}

bool process_running(pid_t pid) {
  // A child of this process that has ended shows as such; another's zombie
  // cannot be told from a live process here.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == 0;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::filesystem::path> path_of_descriptor(int) { return std::nullopt; }

std::optional<std::filesystem::path> reopenable_path(int) { return std::nullopt; }

bool read_directory(int dir, std::vector<char>&, std::string& entries) {
  // A stream of its own over the same open directory, from where it stands.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      entries += static_cast<char>(entry->d_type);
      entries += name;
      entries += '\0';
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(stream);
  errno = err;
  return err == 0;
}

const char* signal_abbrev(int signal) {
  for (const SignalName& known : kSignalNames) {
    if (known.number == signal) return known.name;
  }
  return nullptr;
}

}  // namespace live::host

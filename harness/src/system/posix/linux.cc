// Linux: the suite is the subreaper of its runs, so whatever a tool starts
// comes back to it as an orphan however it detached; /proc says whose it is.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "system/posix/files.h"
#include "system/posix/host.h"
#include "system/posix/linux.h"

namespace live::host {
namespace {

// Wider pipes let a busy writer run longer between our reads; 1 MiB is the
// default limit for unprivileged processes.
constexpr int kPipeSize = 1 << 20;
// Killed processes are usually gone within a millisecond or two.
constexpr std::chrono::milliseconds kDeathPoll{1};
// An environment larger than this is not searched for the mark.
constexpr std::size_t kMaxEnvironment = std::size_t{16} << 20;
// A thread's list of children is read up to this (about 140,000 pids); the
// rest are found in a later round, as their parents end.
constexpr std::size_t kMaxChildrenList = std::size_t{1} << 20;

/// Reads a whole /proc file into `out`, at most `limit` bytes; false when it
/// cannot be opened (the process is gone, or not ours to read).
bool read_proc_file(const char* path, std::string& out, std::size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() >= limit) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long start = 0;  ///< when it started, in clock ticks since boot
};

std::optional<ProcessInfo> read_stat(pid_t pid) {
  std::string line;
  if (!read_proc_file(fmt::format("/proc/{}/stat", pid).c_str(), line, 4096)) return std::nullopt;
  // The command name is in parentheses and may hold any byte, so the fields
  // are read after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  int parent = 0;
  int group = 0;
  // Fields 3 to 5, and 22.
  if (std::sscanf(line.c_str() + close + 1,
                  " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &info.state,
                  &parent, &group, &info.start) < 3) {
    return std::nullopt;
  }
  info.parent = parent;
  info.group = group;
  return info;
}

/// Every process /proc shows now; `on_each`, if given, sees each as it is read.
template <class OnEach = std::nullptr_t>
std::vector<ProcessInfo> all_processes(OnEach on_each = nullptr) {
  std::vector<ProcessInfo> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = read_stat(static_cast<pid_t>(pid))) {
      if constexpr (!std::is_same_v<OnEach, std::nullptr_t>) on_each(*info);
      found.push_back(*info);
    }
  }
  ::closedir(proc);
  return found;
}

/// Whether the kernel keeps, for each thread, the list of its children
/// (/proc/<pid>/task/<tid>/children; a build option of the kernel).
bool children_listed() { return ::access(fmt::format("/proc/self/task/{}/children", ::gettid()).c_str(), R_OK) == 0; }

/// Every process below this one (its children, theirs, and so on), as each
/// thread's list of its children shows them now; `on_each`, if given, sees
/// each as it is read. Where the kernel keeps no such lists, every process
/// /proc shows. Only the runs' trees are read, not the whole machine's
/// processes: a sweep costs what the runs left, not what else runs here. A
/// list read while it changes may miss a process, as a read of /proc may:
/// the sweep looks again until two rounds find nothing new.
template <class OnEach = std::nullptr_t>
std::vector<ProcessInfo> processes_below(pid_t self, OnEach on_each = nullptr) {
  static const bool listed = children_listed();
  if (!listed) return all_processes(on_each);
  std::vector<ProcessInfo> found;
  std::set<pid_t> seen{self};
  std::vector<pid_t> pending{self};
  std::string children;
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const std::string tasks_dir = fmt::format("/proc/{}/task", parent);
    DIR* tasks = ::opendir(tasks_dir.c_str());
    if (tasks == nullptr) continue;  // gone
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      if (!read_proc_file(fmt::format("{}/{}/children", tasks_dir, task->d_name).c_str(), children, kMaxChildrenList)) {
        continue;
      }
      const char* at = children.c_str();
      for (char* end = nullptr;; at = end) {
        const long pid = std::strtol(at, &end, 10);
        if (end == at) break;
        if (pid <= 0 || !seen.insert(static_cast<pid_t>(pid)).second) continue;
        if (auto info = read_stat(static_cast<pid_t>(pid))) {
          if constexpr (!std::is_same_v<OnEach, std::nullptr_t>) on_each(*info);
          found.push_back(*info);
          pending.push_back(info->pid);
        }
      }
    }
    ::closedir(tasks);
  }
  return found;
}

/// `roots` and every process below them, by the parent links of `table`.
std::set<pid_t> with_descendants(const std::vector<ProcessInfo>& table, std::set<pid_t> roots) {
  std::multimap<pid_t, pid_t> children;
  for (const ProcessInfo& info : table) children.emplace(info.parent, info.pid);
  std::vector<pid_t> pending(roots.begin(), roots.end());
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      if (roots.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return roots;
}

/// The run mark in `pid`'s environment as it started; nullopt when it has
/// none (it cleared its environment) or the environment cannot be read (a
/// zombie has none).
std::optional<std::string> run_mark_of(pid_t pid) {
  std::string environment;
  if (!read_proc_file(fmt::format("/proc/{}/environ", pid).c_str(), environment, kMaxEnvironment)) return std::nullopt;
  const std::string prefix = fmt::format("{}=", backend::kRunMarkVariable);
  std::size_t at = 0;
  while (at < environment.size()) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    const std::string_view entry(environment.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

/// Whether `mark` is `run`'s own or that of a run nested in it.
bool within(std::string_view mark, std::string_view run) {
  return mark.starts_with(run) && (mark.size() == run.size() || mark[run.size()] == '/');
}

using Others = std::span<const backend::StartedChild* const>;

/// Whether orphan `child` was left by `run`.
bool left_by(const ProcessInfo& child, const backend::StartedChild& run, Others others) {
  if (child.group == run.leader()) return true;
  for (const backend::StartedChild* other : others) {
    if (child.group == other->leader()) return false;
  }
  const std::optional<std::string> mark = run_mark_of(child.pid);
  if (mark) {
    if (within(*mark, run.mark())) return true;
    // Another run's, or that of a run whose suite has ended: only the run
    // alone in this process may take it.
    for (const backend::StartedChild* other : others) {
      if (within(*mark, other->mark())) return false;
    }
  }
  // Nothing says whose it is; while no other run is active it can only be this one's.
  return others.empty();
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

/// Reaps those of `pids` that are children of this process and have ended.
void reap_ended(const std::set<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (!has_exited(pid)) continue;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

/// Reaps the children of this process (`self`) that `table` shows ended,
/// never one of `spared` (a run's leader, which its run waits for): how
/// many it reaped.
std::size_t reap_ended_children(const std::vector<ProcessInfo>& table, pid_t self, std::span<const pid_t> spared) {
  std::size_t reaped = 0;
  for (const ProcessInfo& info : table) {
    if (info.parent != self || info.state != 'Z' || std::find(spared.begin(), spared.end(), info.pid) != spared.end() ||
        !has_exited(info.pid)) {
      continue;
    }
    reap_ended({info.pid});
    ++reaped;
  }
  return reaped;
}

/// Whether `table` shows no child of this process (`self`) but those of
/// `spared`, living or ended.
bool only_spared_children(const std::vector<ProcessInfo>& table, pid_t self, std::span<const pid_t> spared) {
  return std::all_of(table.begin(), table.end(), [&](const ProcessInfo& info) {
    return info.parent != self || std::find(spared.begin(), spared.end(), info.pid) != spared.end();
  });
}

/// A process found to be a run's: its parent as /proc had it when read, and
/// when it started, which tells it from a process given its pid later.
struct Found {
  pid_t parent = 0;
  unsigned long long start = 0;
};
using Targets = std::map<pid_t, Found>;

/// When each process a sweep found started, as it was first found: a pid
/// whose process started at another time since is another process's.
using FirstSeen = std::map<pid_t, unsigned long long>;

/// The processes of `targets` that /proc says are still alive, with their
/// parents as /proc has them, and still the processes first seen with
/// those pids (the others are left out, and the new ones noted in `seen`).
Targets alive_among(const std::set<pid_t>& targets, FirstSeen& seen) {
  Targets alive;
  for (const pid_t pid : targets) {
    const std::optional<ProcessInfo> info = read_stat(pid);
    if (!info || !process_running(pid)) continue;
    const auto [first, noted] = seen.emplace(pid, info->start);
    if (!noted && first->second != info->start) continue;  // reaped, its pid reused
    alive.emplace(pid, Found{info->parent, info->start});
  }
  return alive;
}

/// Sends `sig` to `pid` if it is still a process of `targets` (pid → its
/// parent and start when it was found): the same process (started then),
/// its parent still that one, another of `targets`, or this process, which
/// takes the orphans. The check is made through a pidfd opened first, so
/// that a pid given to another process since is never signalled; without a
/// descriptor to spare, by kill() right after the check.
void signal_if_still_below(pid_t pid, int sig, const Targets& targets) {
  const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid() && errno != EMFILE && errno != ENFILE) return;  // gone
  const std::optional<ProcessInfo> now = read_stat(pid);
  if (!now) return;
  const auto found = targets.find(pid);
  if (found != targets.end() && found->second.start != now->start) return;
  if (now->parent != ::getpid() && !targets.contains(now->parent) &&
      (found == targets.end() || found->second.parent != now->parent)) {
    return;
  }
  if (fd.valid()) {
    ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0);
  } else {
    ::kill(pid, sig);
  }
}

/// Stops every process of `targets`, then kills them all, so that none can
/// start another meanwhile.
void stop_then_kill(const Targets& targets) {
  for (const auto& [pid, found] : targets) signal_if_still_below(pid, SIGSTOP, targets);
  for (const auto& [pid, found] : targets) signal_if_still_below(pid, SIGKILL, targets);
}

/// Kills the trees under the children of this process that `belongs` picks
/// (each with everything below it, in any group or session), round after
/// round until a round finds none alive, or `until`; never one of `spared`.
/// Returns what it killed and what was still alive at the end.
template <class Belongs>
backend::Leftovers kill_trees(Belongs belongs, std::span<const pid_t> spared, bool reap, Clock::time_point until) {
  backend::Leftovers result;
  std::set<pid_t> killed;
  const pid_t self = ::getpid();
  FirstSeen seen;
  // Every process this run left, as /proc shows it now, with those found
  // before: a process on its way out may no longer show what made it this
  // run's (its environment goes first).
  const auto scan = [&](std::vector<ProcessInfo>& table, std::set<pid_t>& roots, const std::set<pid_t>& before,
                        bool stop_at_once) {
    // Stopped as soon as read, where it is a child of this process's that
    // belongs: a scan that competes with hundreds of spinning processes for
    // the processor gets faster with each it stops.
    table = processes_below(self, [&](const ProcessInfo& info) {
      if (!stop_at_once || info.parent != self || info.state == 'T' || info.state == 'Z' || !belongs(info)) return;
      if (std::find(spared.begin(), spared.end(), info.pid) != spared.end()) return;
      signal_if_still_below(info.pid, SIGSTOP, {});
    });
    roots.clear();
    for (const ProcessInfo& info : table) {
      if (info.parent == self && belongs(info)) roots.insert(info.pid);
    }
    for (const pid_t pid : spared) roots.erase(pid);
    std::set<pid_t> found = with_descendants(table, roots);
    // What the tree shows now is the run's, whatever had its pid before;
    // what was found before and is not below anything now must still be
    // the process found then.
    for (const ProcessInfo& info : table) {
      if (found.contains(info.pid)) seen[info.pid] = info.start;
    }
    found.insert(before.begin(), before.end());
    for (const pid_t pid : spared) found.erase(pid);
    return alive_among(found, seen);
  };
  std::vector<ProcessInfo> table;
  std::set<pid_t> roots;
  // First everything is stopped, round after round, and nothing killed
  // until two rounds in a row find none new: a kill frees what a fork bomb
  // held by a limit on processes needs to fork again, a stop does not. A
  // process with a stop pending can start none (fork gives way to the
  // signal), so once signalled it counts as stopped, however long a loaded
  // machine takes to get to it.
  std::set<pid_t> stopped;
  bool looked = false;  // two rounds in a row found none new
  for (int quiet_rounds = 0; quiet_rounds < 2 && Clock::now() < until;) {
    const Targets targets = scan(table, roots, stopped, true);
    // Mostly a run leaves nothing. What it left is below a child of this
    // process (the orphans' subreaper), and a child stays listed, as a
    // zombie, until reaped here: with no child but the spared ones, no
    // process of the run is left, and no later round could find one.
    if (stopped.empty() && quiet_rounds == 0 && only_spared_children(table, self, spared)) return result;
    bool fresh = false;
    for (const auto& [pid, found] : targets) {
      if (!stopped.insert(pid).second) continue;
      fresh = true;
      signal_if_still_below(pid, SIGSTOP, targets);
    }
    // Children of this process that ended since the last round: what the
    // runs started is still turning over (a process that forks and exits,
    // again and again, is a zombie whenever it is read, the living one the
    // newest). Reaped now, so that the next round reads a short list and
    // finds the living one.
    if (reap && reap_ended_children(table, self, spared) > 0) fresh = true;
    quiet_rounds = fresh ? 0 : quiet_rounds + 1;
    looked = quiet_rounds >= 2;
  }
  // Then they all go at once, and whatever a round still finds after.
  // Done after two rounds in a row find none alive: a scan may read a process
  // before its parent ends (then it is below nothing found) and its parent
  // after, and pids wrap, so that order can be any. Two quiet rounds that
  // found nothing at all are the end already.
  killed = stopped;
  const Targets held = alive_among(stopped, seen);
  for (const auto& [pid, found] : held) signal_if_still_below(pid, SIGKILL, held);
  // Never looked at all (out of time at once) is not quiet.
  bool quiet = looked && stopped.empty();
  for (int quiet_rounds = quiet ? 2 : 0; quiet_rounds < 2 && Clock::now() < until;) {
    const Targets targets = scan(table, roots, killed, false);
    stop_then_kill(targets);
    for (const auto& [pid, found] : targets) killed.insert(pid);
    if (reap) {
      reap_ended(roots);  // orphans that ended on their own, too
      reap_ended(killed);
    }
    quiet_rounds = targets.empty() ? quiet_rounds + 1 : 0;
    quiet = quiet_rounds >= 2;
    if (!targets.empty()) std::this_thread::sleep_for(kDeathPoll);
  }
  // Out of time before a quiet round: what a last look finds is named, never
  // taken for gone.
  if (!quiet) {
    const Targets last = scan(table, roots, killed, false);
    stop_then_kill(last);
    for (const auto& [pid, found] : last) killed.insert(pid);
  }
  // Killed processes take a moment to end; counted from what is alive then,
  // not from what was signalled.
  while (!alive_among(killed, seen).empty() && Clock::now() < until) {
    if (reap) reap_ended(killed);
    std::this_thread::sleep_for(kDeathPoll);
  }
  if (reap) {
    reap_ended(killed);
    // And what ended before any round saw it alive (killed with its group,
    // say): left unreaped, such children would fill the process table.
    reap_ended_children(processes_below(self), self, spared);
  }
  for (const auto& [pid, found] : alive_among(killed, seen)) result.survivors.push_back(pid);
  result.killed = static_cast<int>(killed.size() - result.survivors.size());
  return result;
}

}  // namespace

void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

int open_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int close_other_descriptors(posix_spawn_file_actions_t* actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

UniqueFd open_exit_fd(pid_t pid) {
  // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void widen_pipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, kPipeSize); }

backend::Leftovers sweep_leftovers(const backend::StartedChild& run, Others others, Clock::time_point until) {
  std::vector<pid_t> leaders{run.leader()};
  for (const backend::StartedChild* other : others) leaders.push_back(other->leader());
  return kill_trees([&](const ProcessInfo& child) { return left_by(child, run, others); }, leaders, true, until);
}

void kill_every_child(Others, Clock::time_point until) {
  // Left unreaped: a run still waiting for its tool must not find it gone.
  kill_trees([](const ProcessInfo&) { return true; }, {}, false, until);
}

int open_directory_below(int dir, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, name, &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  return open_directory_on_same_device(dir, name, flags);  // kernels before 5.6
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const std::optional<ProcessInfo> info = read_stat(pid);
  if (!info || info->start == 0) return std::nullopt;
  return info->start;
}

int stat_entry(const std::filesystem::path& path, struct stat& st, bool& mount_root) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) {
    return errno;
  }
  st = {};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  mount_root =
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

bool process_running(pid_t pid) {
  const std::optional<ProcessInfo> info = read_stat(pid);
  if (!info || info->state == 'X') return false;
  if (info->state != 'Z') return true;
  // A zombie main thread: the process runs on while any other thread does.
  DIR* tasks = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (tasks == nullptr) return false;
  bool running = false;
  while (const dirent* entry = ::readdir(tasks)) {
    std::string line;
    if (entry->d_name[0] == '.' ||
        !read_proc_file(fmt::format("/proc/{}/task/{}/stat", pid, entry->d_name).c_str(), line, 4096)) {
      continue;
    }
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X') {
      running = true;
    }
  }
  ::closedir(tasks);
  return running;
}

bool read_directory(int dir, std::vector<char>& scratch, std::string& entries) {
  if (scratch.size() < 4096) scratch.resize(32 * 1024);
  for (;;) {
    const ssize_t n = ::getdents64(dir, scratch.data(), scratch.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(scratch.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries += static_cast<char>(entry->d_type);
      entries += name;
      entries += '\0';
    }
  }
}

const char* signal_abbrev(int signal) { return ::sigabbrev_np(signal); }

std::optional<std::filesystem::path> path_of_descriptor(int fd) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> reopenable_path(int fd) {
  // Opening the link opens the file itself, named or not.
  std::filesystem::path path = fmt::format("/proc/self/fd/{}", fd);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;  // no /proc
  return path;
}

}  // namespace live::host

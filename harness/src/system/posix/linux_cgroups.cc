// Linux: each run in a cgroup v2 of its own, below one group for the suite,
// where the suite may make them (as root, or in a subtree delegated to it).
// The kernel then ends a run's every process at once (cgroup.kill), forks in
// flight included, and says when none is left (cgroup.events). The child is
// born inside its group, so no code of the tool ever runs outside it: started
// there directly (linux_clone.cc), or, where the system refuses that, by the
// suite moving itself in for the spawn and back out.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "system/posix/host.h"
#include "system/posix/linux.h"
#include "system/unique_fd.h"

namespace live::host {
namespace {

namespace fs = std::filesystem;

// Removing a group right after the kill may find it busy for a moment.
constexpr std::chrono::milliseconds kRemovalRetry{1};
// What a later suite gives each group of an ended one: its processes were
// killed long ago, or are killed now.
constexpr std::chrono::milliseconds kLeftoverBound{200};

/// Writes `text` to the cgroup file `path`; the errno on failure.
int write_control(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

/// The whole of the cgroup or proc file `path`. Read before every kill, so
/// with plain reads.
std::optional<std::string> read_control(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

/// The directory of cgroup `path` ("/a/b", "/") below `mount`.
fs::path below(const fs::path& mount, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.empty() ? mount : mount / path;
}

/// Where cgroup v2 is mounted, from this process's mount table.
std::optional<fs::path> cgroup2_mount_listed() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> <super options>"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (root == "/") return fs::path(point);
  }
  return std::nullopt;
}

/// Where cgroup v2 is mounted, for this process's group `own`: where
/// systems put it (unified, or beside the v1 hierarchies), when that mount
/// holds `own`; else as the mount table says, which the kernel takes
/// longer to write out.
std::optional<fs::path> cgroup2_mount(std::string_view own) {
  // The root group is below any mount of the hierarchy, a part of it bound
  // there too (a container's): only the mount table tells.
  if (own == "/") return cgroup2_mount_listed();
  for (const char* usual : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs fs_info {};
    struct stat group {};
    // Mounted at its root, not a part of it bound there: this process's own
    // group is then below it.
    if (::statfs(usual, &fs_info) == 0 && fs_info.f_type == CGROUP2_SUPER_MAGIC &&
        ::stat(below(usual, own).c_str(), &group) == 0 && S_ISDIR(group.st_mode)) {
      return fs::path(usual);
    }
  }
  return cgroup2_mount_listed();
}

/// This process's cgroup v2, as a path below the mount.
std::optional<std::string> own_cgroup() {
  const std::optional<std::string> lines = read_control("/proc/self/cgroup");
  if (!lines) return std::nullopt;
  // A line "0::<path>" among others ("<id>:<controllers>:<path>").
  for (std::size_t at = 0; at < lines->size();) {
    const std::size_t end = std::min(lines->find('\n', at), lines->size());
    const std::string_view line = std::string_view(*lines).substr(at, end - at);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<pid_t> members_of(const fs::path& dir) {
  std::vector<pid_t> pids;
  std::istringstream in(read_control(dir / "cgroup.procs").value_or(""));
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

/// The runs' containment of this process, decided once.
struct Groups {
  std::mutex mutex;
  bool decided = false;
  Containment containment;
  bool in_groups = false;    ///< runs start in groups now
  bool born_inside = false;  ///< children are started in their group, not by moving this process there
  fs::path mount;            ///< where cgroup v2 is
  fs::path home;             ///< where this process lives, and goes back to after each spawn
  fs::path suite;            ///< the suite's group, holding the runs' groups
  std::optional<std::uint64_t> max_processes;
  std::uint64_t next = 0;
  std::set<fs::path> runs;        ///< the run groups not yet removed
  std::vector<fs::path> emptied;  ///< those whose runs have ended, left with no process: removed by tidy()
  fs::path spare;                 ///< one made ahead for the next run; empty: none
  std::uint64_t started = 0;      ///< runs started in a group
};

Groups& groups() {
  static Groups state;
  return state;
}

/// Whether this process is in group `dir`, or in one below it, now: a
/// kill there would kill it too. A tool with the rights to may have moved
/// it; when this process cannot tell where it is, it counts as inside.
bool inside(const fs::path& dir) {
  const std::optional<std::string> own = own_cgroup();
  if (!own) return true;
  const fs::path here = below(groups().mount, *own);
  const auto [end, rest] = std::mismatch(dir.begin(), dir.end(), here.begin(), here.end());
  return end == dir.end();
}

/// Whether the events of a group, open as `events`, say it holds a process
/// (exiting ones are not counted); true when they cannot be read.
bool populated(int events) {
  char text[256];
  const ssize_t n = ::pread(events, text, sizeof text - 1, 0);
  if (n < 0) return true;
  text[n] = '\0';
  return std::strstr(text, "populated 0") == nullptr;
}

/// Waits until the group whose events are open as `events` holds no
/// process, up to `until`: its events say so, and a change to them wakes
/// the wait.
bool await_empty(int events, Clock::time_point until) {
  for (;;) {
    if (!populated(events)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{events, POLLPRI, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100)));
  }
}

UniqueFd open_events(const fs::path& dir) {
  return UniqueFd(::open((dir / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
}

/// The same for group `dir`.
bool await_empty(const fs::path& dir, Clock::time_point until) {
  const UniqueFd events = open_events(dir);
  if (!events.valid()) return members_of(dir).empty();
  return await_empty(events.get(), until);
}

/// Removes group `dir`, retrying while it is busy, up to `until`.
bool remove_group(const fs::path& dir, Clock::time_point until) {
  for (;;) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY || Clock::now() >= until) return false;
    std::this_thread::sleep_for(kRemovalRetry);
  }
}

/// Kills what is left in group `dir` and everything below it (cgroup.kill
/// reaches them all), then removes them, deepest first; up to `until`.
/// Never while this process is in that tree (it moves out first if it can).
void end_tree(const fs::path& dir, Clock::time_point until) {
  // A tool with the rights to may have moved this process in: out first.
  if (inside(dir) && (write_control(groups().home / "cgroup.procs", "0") != 0 || inside(dir))) return;
  write_control(dir / "cgroup.kill", "1");
  // Mostly nothing is below it, and nothing is left by now: removed at once.
  if (await_empty(dir, until) && ::rmdir(dir.c_str()) == 0) return;
  std::error_code error;
  std::vector<fs::path> below;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) below.push_back(it->path());
  }
  for (const fs::path& child : below) end_tree(child, until);
  await_empty(dir, until);
  remove_group(dir, until);
}

/// This process's pid namespace: a pid means something only within one.
unsigned long long pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

/// Removes the groups of suites that have ended: named, in this pid
/// namespace, with a pid that now runs nothing, or another process than
/// the one that made them. A group named in another namespace is never
/// touched: its pid cannot be asked about from here.
std::string remove_ended_suites(const fs::path& home, std::string_view name_prefix) {
  int found = 0;
  int removed = 0;
  const unsigned long long namespace_here = pid_namespace();
  const auto until = Clock::now() + kLeftoverBound;
  std::error_code error;
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(name_prefix)) continue;
    unsigned long long ns = 0;
    unsigned long pid = 0;
    unsigned long long ticks = 0;
    if (std::sscanf(name.c_str() + name_prefix.size(), "%llu-%lu-%llu", &ns, &pid, &ticks) != 3) continue;
    if (ns != namespace_here) continue;
    const std::optional<unsigned long long> now = process_start_time(static_cast<pid_t>(pid));
    if (now && *now == ticks) continue;  // that suite still runs
    ++found;
    // One budget for them all, so a suite's start waits for them no longer.
    if (Clock::now() < until) end_tree(it->path(), until);
    if (!fs::exists(it->path())) ++removed;
  }
  if (found == 0) return "";
  return fmt::format("cgroups of ended suites in {}: {} found, {} removed", home.string(), found, removed);
}

/// Makes a run's group: its directory, or empty where it cannot be made.
fs::path make_run_group(Groups& state) {
  fs::path dir;
  // A name taken already (a tool made it ahead) is passed over.
  for (int tries = 0;; ++tries) {
    {
      const std::lock_guard lock(state.mutex);
      dir = state.suite / fmt::format("run-{}", ++state.next);
    }
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST || tries == 64) return {};
  }
  const std::lock_guard lock(state.mutex);
  state.runs.insert(dir);
  return dir;
}

/// Hands group `dir` to tidy(), which kills what is in it and removes it.
void give_up(Groups& state, const fs::path& dir) {
  const std::lock_guard lock(state.mutex);
  state.emptied.push_back(dir);
}

/// Removes the groups whose runs have ended and makes the next run's ahead:
/// done while a tool starts, so that neither the kernel's work of making a
/// group nor that of removing one is on a case's path. One that will not go
/// within its bound (a tool mounted something in it, say) is left to the
/// exit, not tried again at every start.
void tidy(Groups& state) {
  std::vector<fs::path> ended;
  bool make_spare = false;
  {
    const std::lock_guard lock(state.mutex);
    ended.swap(state.emptied);
    // Not for the first run: a process that runs one case (as ctest runs
    // them) mostly starts one tool, and would only remove the spare again.
    ++state.started;
    make_spare = state.in_groups && state.spare.empty() && state.started > 1;
  }
  for (const fs::path& dir : ended) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      end_tree(dir, Clock::now() + kLeftoverBound);
      if (fs::exists(dir)) continue;  // left to the exit, not tried at every start
    }
    const std::lock_guard lock(state.mutex);
    state.runs.erase(dir);
  }
  const fs::path spare = make_spare ? make_run_group(state) : fs::path();
  const std::lock_guard lock(state.mutex);
  if (spare.empty()) return;
  if (state.spare.empty()) {
    state.spare = spare;
  } else {
    state.emptied.push_back(spare);  // another thread's came first
  }
}

Containment decide(std::string_view prefix, bool allowed, std::optional<std::uint64_t> max_processes) {
  Groups& state = groups();
  const auto swept = [](std::string why) {
    return Containment{"sweep", "each run's processes found and killed by the sweep (" + why + ")", ""};
  };
  if (!allowed) return swept("cgroups turned off");
  const std::optional<std::string> own = own_cgroup();
  const std::optional<fs::path> mount = own ? cgroup2_mount(*own) : std::nullopt;
  if (!mount || !own) return swept("this system has no cgroup v2");
  state.mount = *mount;
  state.home = below(*mount, *own);
  const std::string name_prefix = fmt::format("{}runs-", prefix);
  const std::string leftovers = remove_ended_suites(state.home, name_prefix);
  const std::optional<unsigned long long> ticks = process_start_time(::getpid());
  state.suite = state.home / fmt::format("{}{}-{}-{}", name_prefix, pid_namespace(), ::getpid(), ticks.value_or(0));
  if (::mkdir(state.suite.c_str(), 0755) != 0) {
    return swept(fmt::format("cannot make a cgroup in {}: {}", state.home.string(), std::strerror(errno)));
  }
  if (!fs::exists(state.suite / "cgroup.kill")) {
    ::rmdir(state.suite.c_str());
    return swept("this kernel's cgroups have no cgroup.kill");
  }
  // A child must be able to start inside, or no run may start there: born
  // there directly, or else this process must be able to move in and out.
  // Moves are tried only where the first is refused: a move of this process
  // (several threads by now) costs a kernel grace period. Should the first
  // child not be born inside after all, the runs go on by moves.
  state.born_inside = can_start_inside();
  if (!state.born_inside) {
    const fs::path probe = state.suite / "probe";
    if (::mkdir(probe.c_str(), 0755) != 0) {
      ::rmdir(state.suite.c_str());
      return swept(fmt::format("cannot make a cgroup in {}: {}", state.suite.string(), std::strerror(errno)));
    }
    bool moves = write_control(probe / "cgroup.procs", "0") == 0;
    moves = write_control(state.home / "cgroup.procs", "0") == 0 && moves;
    const bool stuck = inside(probe);
    ::rmdir(probe.c_str());
    if (!moves || stuck) {
      ::rmdir(state.suite.c_str());
      return swept(fmt::format("cannot move this process between cgroups in {}", state.home.string()));
    }
  }
  std::string limit = "no process limit: the pids controller is not available there";
  const std::optional<std::string> controllers = read_control(state.suite / "cgroup.controllers");
  if (max_processes && controllers && controllers->find("pids") != std::string::npos &&
      write_control(state.suite / "cgroup.subtree_control", "+pids") == 0) {
    state.max_processes = max_processes;
    limit = fmt::format("at most {} processes each", *max_processes);
  } else if (!max_processes) {
    limit = "no process limit";
  }
  std::atexit([] {
    // The runs have ended by now; what is left of their groups goes, within
    // one budget for them all.
    Groups& last = groups();
    const std::lock_guard lock(last.mutex);
    const auto until = Clock::now() + kLeftoverBound;
    for (const fs::path& run : last.runs) end_tree(run, until);
    end_tree(last.suite, until);
  });
  return {"cgroup", fmt::format("each run in a cgroup of its own below {} ({})", state.suite.string(), limit),
          leftovers};
}

}  // namespace

Containment contain_runs(std::string_view prefix, bool allowed, std::optional<std::uint64_t> max_processes) {
  Groups& state = groups();
  const std::lock_guard lock(state.mutex);
  if (!state.decided) {
    state.containment = decide(prefix, allowed, max_processes);
    state.in_groups = state.containment.kind == "cgroup";
    state.decided = true;
  }
  return state.containment;
}

RunGroup::RunGroup(std::filesystem::path dir) : dir_(std::move(dir)), events_(open_events(dir_)) {}

RunGroup::~RunGroup() {
  if (emptied_) return;  // tidy() removes it
  remove_group(dir_, Clock::now());
  Groups& state = groups();
  const std::lock_guard lock(state.mutex);
  state.runs.erase(dir_);
}

bool RunGroup::populated() const { return !events_.valid() || host::populated(events_.get()); }

std::vector<pid_t> RunGroup::members() const { return members_of(dir_); }

void RunGroup::kill() const {
  if (!inside(dir_)) write_control(dir_ / "cgroup.kill", "1");
}

std::vector<pid_t> RunGroup::end(Clock::time_point until) {
  // Mostly the tool has ended, and left nothing: then its group, with no
  // process left (this one neither), needs no kill.
  if (populated()) {
    if (inside(dir_)) return members();
    write_control(dir_ / "cgroup.kill", "1");
    if (!(events_.valid() ? await_empty(events_.get(), until) : await_empty(dir_, until))) return members();
  }
  // Emptied whole, groups the tool made below it included: removed as the
  // next run starts, or at the exit.
  give_up(groups(), dir_);
  emptied_ = true;
  return {};
}

namespace {

/// The group the next run starts in, open as `group_dir`: the one made
/// ahead, unless a tool of the last run has removed it since or put a
/// process in it (that goes, with the group); else one made now. Set to
/// hold the run as the runs are held, whatever a tool set since: not
/// frozen, its process limit.
fs::path next_run_group(Groups& state, UniqueFd& group_dir) {
  fs::path dir;
  {
    const std::lock_guard lock(state.mutex);
    dir = std::exchange(state.spare, {});
  }
  if (!dir.empty()) {
    group_dir = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd events = open_events(dir);
    if (!group_dir.valid() || !events.valid() || populated(events.get())) {
      give_up(state, dir);
      dir.clear();
    }
  }
  if (dir.empty()) {
    dir = make_run_group(state);
    group_dir = UniqueFd(dir.empty() ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.empty()) return dir;
  // A child born in a frozen group would hold this thread until it thaws.
  write_control(dir / "cgroup.freeze", "0");
  if (state.max_processes) write_control(dir / "pids.max", fmt::format("{}", *state.max_processes));
  return dir;
}

}  // namespace

std::unique_ptr<RunGroup> spawn_in_group(const std::function<SpawnResult(int cgroup)>& spawn, int& spawn_error) {
  Groups& state = groups();
  bool born_inside = false;
  {
    const std::lock_guard lock(state.mutex);
    if (!state.in_groups) {
      spawn_error = spawn(-1).error;
      return nullptr;
    }
    born_inside = state.born_inside;
  }
  // Never into a group a tool froze: the child would not run, and this
  // process, moving in, would freeze with it.
  write_control(state.suite / "cgroup.freeze", "0");
  UniqueFd group_dir;
  fs::path dir = next_run_group(state, group_dir);
  if (dir.empty()) {
    spawn_error = spawn(-1).error;  // the sweep holds this run
    return nullptr;
  }
  if (born_inside) {
    SpawnResult started = spawn(group_dir.get());
    // Short of processes or memory: the start fails as any would.
    const auto of_the_group = [](const SpawnResult& r) {
      return !r.made && !r.refused && r.error != EAGAIN && r.error != ENOMEM;
    };
    if (of_the_group(started)) {
      // This group would not take it (a tool gave it groups of its own and
      // a controller, say): once more in a new one.
      give_up(state, dir);
      dir = next_run_group(state, group_dir);
      if (dir.empty()) {
        spawn_error = spawn(-1).error;
        return nullptr;
      }
      started = spawn(group_dir.get());
      // Twice not taken: refused for this process (a namespace's rule, say).
      if (of_the_group(started)) started.refused = true;
    }
    if (!started.refused) {
      auto group = std::make_unique<RunGroup>(dir);
      spawn_error = started.error;
      tidy(state);
      return group;
    }
    // Refused by the system (a filter of system calls): from now on, by a
    // move.
    const std::lock_guard lock(state.mutex);
    state.born_inside = false;
  }
  auto group = std::make_unique<RunGroup>(dir);
  // In for the spawn, out at once: the child is born inside. The caller
  // holds the clean-up lock, so no other run starts meanwhile.
  if (write_control(dir / "cgroup.procs", "0") != 0) {
    spawn_error = spawn(-1).error;
    return group;  // empty but for what the sweep finds; ended with the run
  }
  spawn_error = spawn(-1).error;
  if (write_control(state.home / "cgroup.procs", "0") != 0 || inside(state.suite)) {
    // Stuck inside: the group is never killed (kill() asks first), later
    // runs are swept, and this one is swept too.
    const std::lock_guard lock(state.mutex);
    state.in_groups = false;
    return group;
  }
  tidy(state);
  return group;
}

void kill_run_groups() {
  Groups& state = groups();
  const std::lock_guard lock(state.mutex);
  // The whole tree at once: a start holds no lock of this state meanwhile.
  if (state.containment.kind == "cgroup" && !inside(state.suite)) write_control(state.suite / "cgroup.kill", "1");
}

void end_run_groups(Clock::time_point until) {
  Groups& state = groups();
  const std::lock_guard lock(state.mutex);
  if (state.containment.kind != "cgroup") return;
  for (const fs::path& run : state.runs) write_control(run / "cgroup.kill", "1");
  for (const fs::path& run : state.runs) end_tree(run, until);
  state.runs.clear();
  state.emptied.clear();
  state.spare.clear();
  // The process ends by its signal next, without its exit handlers.
  end_tree(state.suite, until);
}

}  // namespace live::host

// Linux: each run in a cgroup v2 of its own, below one group for the suite,
// where the suite may make them (as root, or in a subtree delegated to it).
// The kernel then ends a run's every process at once (cgroup.kill), forks in
// flight included, and says when none is left (cgroup.events). The child is
// born inside its group, so no code of the tool ever runs outside it: started
// there directly (linux_clone.cc), or, where the system refuses that, by the
// suite moving itself in for the spawn and back out.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

/// Where cgroup v2 is mounted, from this process's mount table.
std::optional<fs::path> cgroup2_mount() {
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

/// The directory of cgroup `path` ("/a/b", "/") below `mount`.
fs::path below(const fs::path& mount, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.empty() ? mount : mount / path;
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
  std::set<fs::path> runs;  ///< the run groups not yet removed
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

/// Waits until group `dir` holds no process, up to `until`: its events say
/// so, and a change to them wakes the wait.
bool await_empty(const fs::path& dir, Clock::time_point until) {
  const UniqueFd events(::open((dir / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return members_of(dir).empty();
  for (;;) {
    char text[256];
    const ssize_t n = ::pread(events.get(), text, sizeof text - 1, 0);
    if (n >= 0) {
      text[n] = '\0';
      if (std::strstr(text, "populated 0") != nullptr) return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{events.get(), POLLPRI, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100)));
  }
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
/// Never while this process is in that tree.
void end_tree(const fs::path& dir, Clock::time_point until) {
  if (inside(dir)) return;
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

Containment decide(std::string_view prefix, bool allowed, std::optional<std::uint64_t> max_processes) {
  Groups& state = groups();
  const auto swept = [](std::string why) {
    return Containment{"sweep", "each run's processes found and killed by the sweep (" + why + ")", ""};
  };
  if (!allowed) return swept("cgroups turned off");
  const std::optional<fs::path> mount = cgroup2_mount();
  const std::optional<std::string> own = own_cgroup();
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
  // Only where the first is refused are moves tried: a move of this process
  // (several threads by now) costs a kernel grace period.
  const fs::path probe = state.suite / "probe";
  if (::mkdir(probe.c_str(), 0755) != 0) {
    ::rmdir(state.suite.c_str());
    return swept(fmt::format("cannot make a cgroup in {}: {}", state.suite.string(), std::strerror(errno)));
  }
  const UniqueFd probe_dir(::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  state.born_inside = probe_dir.valid() && can_start_inside(probe_dir.get());
  bool moves = state.born_inside;
  if (!moves) {
    moves = write_control(probe / "cgroup.procs", "0") == 0;
    moves = write_control(state.home / "cgroup.procs", "0") == 0 && moves;
  }
  const bool stuck = inside(probe);
  ::rmdir(probe.c_str());
  if (!moves || stuck) {
    ::rmdir(state.suite.c_str());
    return swept(fmt::format("cannot move this process between cgroups in {}", state.home.string()));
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
    // The runs have ended by now; what is left of their groups goes.
    Groups& last = groups();
    const std::lock_guard lock(last.mutex);
    for (const fs::path& run : last.runs) end_tree(run, Clock::now() + kLeftoverBound);
    end_tree(last.suite, Clock::now() + kLeftoverBound);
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

RunGroup::~RunGroup() {
  if (!removed_) remove_group(dir_, Clock::now());
  Groups& state = groups();
  const std::lock_guard lock(state.mutex);
  state.runs.erase(dir_);
}

std::vector<pid_t> RunGroup::members() const { return members_of(dir_); }

void RunGroup::kill() const {
  if (!inside(dir_)) write_control(dir_ / "cgroup.kill", "1");
}

std::vector<pid_t> RunGroup::end(Clock::time_point until) {
  if (inside(dir_)) return members();
  write_control(dir_ / "cgroup.kill", "1");
  if (!await_empty(dir_, until)) return members();
  // Emptied whole, groups the tool made below it included; then removed,
  // deepest first (mostly there are none).
  if (::rmdir(dir_.c_str()) != 0) end_tree(dir_, until);
  removed_ = !fs::exists(dir_);
  return {};
}

std::unique_ptr<RunGroup> spawn_in_group(const std::function<SpawnResult(int cgroup)>& spawn, int& spawn_error) {
  Groups& state = groups();
  fs::path dir;
  bool born_inside = false;
  {
    const std::lock_guard lock(state.mutex);
    if (!state.in_groups) {
      spawn_error = spawn(-1).error;
      return nullptr;
    }
    dir = state.suite / fmt::format("run-{}", ++state.next);
    born_inside = state.born_inside;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    spawn_error = spawn(-1).error;  // the sweep holds this run
    return nullptr;
  }
  auto group = std::make_unique<RunGroup>(dir);
  {
    const std::lock_guard lock(state.mutex);
    state.runs.insert(dir);
  }
  if (state.max_processes) write_control(dir / "pids.max", fmt::format("{}", *state.max_processes));
  // Never into a group a tool froze: the child would not run, and this
  // process, moving in, would freeze with it.
  write_control(state.suite / "cgroup.freeze", "0");
  if (born_inside) {
    const UniqueFd group_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!group_dir.valid()) {
      spawn_error = spawn(-1).error;
      return group;  // empty but for what the sweep finds; ended with the run
    }
    const SpawnResult started = spawn(group_dir.get());
    if (started.made) {
      spawn_error = started.error;
      return group;
    }
    if (started.error != ENOSYS && started.error != EPERM) {
      // This group would not take it (gone, say): started where this
      // process is, and held by the sweep, as a failed move leaves it.
      spawn_error = spawn(-1).error;
      return group;
    }
    // Refused by the system (a filter of system calls set after the check
    // at the start): from now on, by a move.
    const std::lock_guard lock(state.mutex);
    state.born_inside = false;
  }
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
  }
  return group;
}

void end_run_groups(Clock::time_point until) {
  Groups& state = groups();
  const std::lock_guard lock(state.mutex);
  if (state.containment.kind != "cgroup") return;
  for (const fs::path& run : state.runs) write_control(run / "cgroup.kill", "1");
  for (const fs::path& run : state.runs) end_tree(run, until);
  state.runs.clear();
  // The process ends by its signal next, without its exit handlers.
  end_tree(state.suite, until);
}

}  // namespace live::host

// POSIX: homes under TMPDIR, known by descriptor and by device and inode.
#include "system/home_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/files.h"
#include "system/interrupt_cleanup.h"
#include "system/posix/host.h"
#include "system/posix/tree_removal.h"
#include "system/tree_removal.h"

namespace live {

std::filesystem::path temp_root() {
  const char* source = "the default";
  std::filesystem::path dir = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      source = name;
      dir = value;
      break;
    }
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(dir, error);
  if (!error && !std::filesystem::is_directory(status)) error = std::make_error_code(std::errc::not_a_directory);
  if (error) {
    throw std::system_error(error,
                            fmt::format("cannot use the temporary directory {} (from {})", dir.string(), source));
  }
  return std::filesystem::absolute(dir);
}

namespace {

/// The directory a home was created as, to tell it from whatever the tool
/// may have put at its path.
struct HomeIdentity {
  std::filesystem::path path;
  int fd = -1;  ///< owned by the IsolatedHome
  dev_t dev = 0;
  ino_t ino = 0;

  bool at(int parent, const char* name) const {
    struct stat st {};
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
           st.st_ino == ino;
  }
  bool at_path() const { return at(AT_FDCWD, path.c_str()); }
};

/// Whether `name` in the temporary directory is what a suite may leave: a
/// leftover, or a home as mkdtemp makes it (six letters or digits after the
/// prefix; a kept home, the output base and anything else never match).
bool is_leftover_name(std::string_view name, const TempNames& names) {
  if (name.starts_with(names.leftover())) return true;
  if (!name.starts_with(names.home())) return false;
  const std::string_view rest = name.substr(names.home().size());
  // Six letters too, but the saved output beside a report in this directory.
  if (rest == "output") return false;
  return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

/// Whether the directory `dir` holds nothing (an unreadable one is taken as
/// holding something).
bool holds_nothing(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(stream);
  return empty;
}

std::string describe(const RemoveFailure& failure) {
  return fmt::format("{}: {}", failure.path.string(), failure.error.message());
}

/// Removes a home that is no longer at its path: what now stands there is
/// the tool's and goes (never followed), the home is emptied through its
/// descriptor and removed where it was moved to in the same directory.
/// Returns what was left, if anything.
std::optional<std::string> remove_moved_home(const HomeIdentity& home, std::chrono::steady_clock::time_point until) {
  std::optional<std::string> left;
  if (auto failed = remove_tree(home.path, until)) left = describe(*failed);
  struct stat st {};
  if (::fstat(home.fd, &st) == 0 && st.st_nlink == 0) return left;  // the tool removed it itself
  if (auto failed = empty_tree(home.fd, home.path, until)) left = left.value_or(describe(*failed));
  const std::filesystem::path parent = home.path.parent_path();
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = dir < 0 ? nullptr : ::fdopendir(dir);
  if (stream == nullptr) {
    if (dir >= 0) ::close(dir);
    return fmt::format("moved away by the tool from {} to a place not found; its contents were removed",
                       home.path.string());
  }
  std::optional<std::string> moved_to;
  while (const dirent* entry = ::readdir(stream)) {
    if (!home.at(::dirfd(stream), entry->d_name)) continue;
    moved_to = entry->d_name;
    if (::unlinkat(::dirfd(stream), entry->d_name, AT_REMOVEDIR) != 0) {
      left = left.value_or(fmt::format("{}: {}", (parent / entry->d_name).string(), std::strerror(errno)));
    }
    break;
  }
  ::closedir(stream);
  if (moved_to) return left;
  // Moved further away: where the system says it is now, if it is still that directory.
  if (const auto now_at = host::path_of_descriptor(home.fd); now_at && home.at(AT_FDCWD, now_at->c_str())) {
    if (::rmdir(now_at->c_str()) != 0) return fmt::format("{}: {}", now_at->string(), std::strerror(errno));
    return left;
  }
  return fmt::format("moved away by the tool from {} to a place not found; its contents were removed",
                     home.path.string());
}

/// Removes the home wherever it is; returns what was left, if anything.
std::optional<std::string> remove_home(const HomeIdentity& home, std::chrono::steady_clock::time_point until) {
  if (!home.at_path()) return remove_moved_home(home, until);
  if (auto failed = remove_tree(home.path, until)) return describe(*failed);
  return std::nullopt;
}

/// On interruption a case thread may still be writing fixtures into the
/// home, and creating directories would make its path again. So the home is
/// renamed, a file takes its place until the process ends (no directory can
/// be made below a file), and then the renamed tree is removed; an in-flight
/// write can still land in it, so its removal is tried once more.
void remove_home_interrupted(const HomeIdentity& home, const TempNames& names, LastRemovals& last) {
  constexpr int kAttempts = 8;
  const auto until = std::chrono::steady_clock::now() + kRemovalBudget;
  std::vector<HomeIdentity> trees;
  if (!home.at_path()) {
    remove_home(home, until);
  } else {
    // Named as a leftover: should it not go in time, a later run removes it.
    HomeIdentity renamed = home;
    renamed.path = leftover_path(home.path, names);
    trees.push_back(::rename(home.path.c_str(), renamed.path.c_str()) == 0 ? renamed : home);
  }
  // Whatever the case thread made at the path meanwhile is moved aside too.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int placeholder = ::open(home.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder >= 0) {
      ::close(placeholder);
      last.push_back(home.path);
      break;
    }
    HomeIdentity aside = home;
    aside.path = leftover_path(home.path, names);
    aside.path += fmt::format("-{}", attempt);
    if (errno != EEXIST || ::rename(home.path.c_str(), aside.path.c_str()) != 0) break;
    trees.push_back(aside);
  }
  for (const HomeIdentity& tree : trees) {
    std::optional<RemoveFailure> failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
      failed = remove_tree(tree.path, until);
      if (!failed) break;
    }
    // Nobody else will say it: the suite is ending.
    if (failed) std::fprintf(stderr, "live: home left behind: %s (%s)\n", tree.path.c_str(), describe(*failed).c_str());
  }
}

}  // namespace

HomeDir::HomeDir(const TempNames& names, bool keep) : names_(names), keep_(keep) {
  // Named apart, a kept home is never taken for one an ended suite left.
  const std::string prefix = (temp_root() / (keep ? names.kept() : names.home())).string();
  // A home unlocked, between mkdtemp and flock, may be taken by a later run
  // for that of an ended suite: this suite then leaves it to that run.
  constexpr int kAttempts = 100;
  // Held from creation to registration, so that an interruption never misses it.
  auto held = cleanup_lock();
  struct stat st {};
  for (int attempt = 1;; ++attempt) {
    std::string pattern = prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::system_category(), "cannot create a home directory like " + pattern);
    }
    path_ = pattern;
    if (keep_) return;
    dir_ = UniqueFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_.valid() && errno == ENOENT && attempt < kAttempts) continue;  // removed already by a later run
    if (!dir_.valid()) {
      const int err = errno;
      ::rmdir(pattern.c_str());
      throw std::system_error(err, std::system_category(), "cannot open the home directory " + pattern);
    }
    // Held, shared, for as long as this suite runs: its leftovers are its
    // own to remove, and a later run removes only homes nobody holds (see
    // remove_leftover_homes). A file system without locks leaves it unheld.
    const bool taken = ::flock(dir_.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!taken) {
      if (::fstat(dir_.get(), &st) != 0) {
        const int err = errno;
        ::rmdir(pattern.c_str());
        throw std::system_error(err, std::system_category(), "cannot open the home directory " + pattern);
      }
      if (st.st_nlink > 0) break;
    }
    // Locked, or removed already, by a later run: it is that run's to finish.
    dir_.reset();
    if (attempt == kAttempts) {
      throw std::system_error(EWOULDBLOCK, std::system_category(), "cannot create a home directory like " + pattern);
    }
  }
  const HomeIdentity identity{path_, dir_.get(), st.st_dev, st.st_ino};
  cleanup_key_ =
      track_cleanup([identity, names](LastRemovals& last) { remove_home_interrupted(identity, names, last); }, held);
}

std::optional<std::string> HomeDir::remove() {
  if (removed_ || path_.empty() || keep_) return std::nullopt;
  removed_ = true;
  const auto until = std::chrono::steady_clock::now() + kRemovalBudget;
  struct stat st {};
  ::fstat(dir_.get(), &st);
  const HomeIdentity identity{path_, dir_.get(), st.st_dev, st.st_ino};
  std::optional<std::string> left = remove_home(identity, until);
  untrack_cleanup(cleanup_key_);
  if (!left) return std::nullopt;
  if (std::chrono::steady_clock::now() >= until && identity.at_path()) {
    const std::filesystem::path leftover = leftover_path(path_, names_);
    if (::rename(path_.c_str(), leftover.c_str()) == 0) {
      // Its lock stays held until this suite ends, so that no other run
      // removes it meanwhile: the descriptor is given up, not closed.
      (void)dir_.release();
      return left_too_large(path_, leftover);
    }
  }
  return fmt::format("{} ({})", path_.string(), *left);
}

LeftoverSweep remove_leftover_homes(const std::filesystem::path& root, const TempNames& names,
                                    const RemovalDeadline& until) {
  LeftoverSweep sweep;
  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return sweep;
  const int listing = ::dup(dir.get());
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    return sweep;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(stream)) {
    if (is_leftover_name(entry->d_name, names)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  std::rotate(leftovers.begin(), leftovers.begin() + static_cast<std::ptrdiff_t>(sweep_start(leftovers.size())),
              leftovers.end());
  for (const std::string& name : leftovers) {
    if (until.passed()) {
      sweep.unfinished = true;
      break;
    }
    // Never through a mount: what a tool mounted over its home (a bind mount
    // of a directory elsewhere) is not the home's to empty.
    const UniqueFd leftover(host::open_directory_below(dir.get(), name.c_str(),
                                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!leftover.valid() || ::fstat(leftover.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A suite still running holds its own locked; this one keeps the lock
    // while it removes, so that two later runs do not race over it.
    if (::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Another run may have removed it meanwhile, or put something else at
    // its name: neither is found here.
    const HomeIdentity locked{root / name, leftover.get(), st.st_dev, st.st_ino};
    if (::fstat(leftover.get(), &st) != 0 || st.st_nlink == 0 || !locked.at(dir.get(), name.c_str())) continue;
    // An empty home goes uncounted: it may be one a running suite has just
    // made and not yet locked (that suite then makes another), and an ended
    // suite left nothing in it.
    if (!name.starts_with(names.leftover()) && holds_nothing(leftover.get())) {
      if (locked.at(dir.get(), name.c_str())) ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    ++sweep.found;
    // Emptied through the descriptor locked, so that a rename meanwhile
    // cannot point the removal elsewhere; the name goes last, if it still
    // names that directory (only an empty one could go by mistake).
    if (const std::optional<RemoveFailure> failed = empty_tree(leftover.get(), root / name, until)) {
      if (failed->error == make_error_code(RemovalStop::out_of_time)) sweep.unfinished = true;
      continue;
    }
    if (locked.at(dir.get(), name.c_str()) && ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0) ++sweep.removed;
  }
  return sweep;
}

}  // namespace live

#include "system/run_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "system/posix/tree_removal.h"
#include "system/unique_fd.h"

namespace live {
namespace {

constexpr const char* kLock = ".lock";

[[noreturn]] void refuse(const std::filesystem::path& base, std::string_view why) {
  throw std::system_error(EPERM, std::system_category(),
                          fmt::format("refusing {} for saved output: {}; another user could have made it",
                                      base.string(), why));
}

/// The private base, open.
UniqueFd open_base(const std::filesystem::path& base) {
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::system_category(), "cannot create " + base.string());
  }
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    struct stat st {};
    if (::lstat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) refuse(base, "it is not a directory");
    throw std::system_error(errno, std::system_category(), "cannot open " + base.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw std::system_error(errno, std::system_category(), "cannot open " + base.string());
  if (st.st_uid != ::geteuid()) refuse(base, fmt::format("it belongs to uid {}", st.st_uid));
  if ((st.st_mode & 077) != 0) refuse(base, fmt::format("others have rights on it (mode {:o})", st.st_mode & 07777));
  return fd;
}

/// The names in the base.
std::vector<std::string> names_in(int base) {
  std::vector<std::string> names;
  const int listing = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

/// Removes the run directory `name` of `base` by `until`, unless a suite
/// still running holds it; true when nothing has that name any more. It is
/// checked, locked and emptied through one descriptor, so that a rename
/// meanwhile cannot point the removal elsewhere; the name goes last, if it
/// still names that directory (only an empty one could go by mistake).
bool remove_unused(int base, const std::string& name, const std::filesystem::path& shown_as,
                   std::chrono::steady_clock::time_point until) {
  constexpr int kOpenRunDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd run(::openat(base, name.c_str(), kOpenRunDirectory));
  struct stat st {};
  if (!run.valid() && errno == EACCES && ::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && ::fchmodat(base, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) == 0) {
    run = UniqueFd(::openat(base, name.c_str(), kOpenRunDirectory));  // locked up, but ours: the base is private
  }
  if (!run.valid()) {
    if (errno == ENOENT) return true;
    // Not a directory: whatever it is goes, never followed.
    return (errno == ENOTDIR || errno == ELOOP) && ::unlinkat(base, name.c_str(), 0) == 0;
  }
  // Held while the directory goes, so that no suite takes it meanwhile.
  const UniqueFd lock(::openat(run.get(), kLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (empty_tree(run.get(), shown_as, until)) return false;
  struct stat held {};
  struct stat named {};
  if (::fstat(run.get(), &held) != 0 || ::fstatat(base, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return false;
  }
  return ::unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

OutputRunDir make_output_run_dir(const std::filesystem::path& tmp, const TempNames& names, std::string_view single_case,
                                 std::chrono::steady_clock::time_point until) {
  const std::filesystem::path base = tmp / names.output_base(fmt::format("{}", ::geteuid()));
  const UniqueFd dir = open_base(base);
  // Taking a number and pruning old runs happen under the base's lock, so
  // that no suite prunes a run directory another has made but not yet locked.
  // Waited for until `until` only: a suite stopped (Ctrl-Z) while it holds
  // the lock must not stop every other one that saves output.
  while (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw std::system_error(errno, std::system_category(), "cannot lock " + base.string());
    if (std::chrono::steady_clock::now() >= until) {
      throw std::system_error(EWOULDBLOCK, std::system_category(),
                              fmt::format("cannot lock {}: another suite held it throughout", base.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto make = [&](const std::string& name) {
    if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) return true;
    if (errno != EEXIST)
      throw std::system_error(errno, std::system_category(), "cannot create " + (base / name).string());
    return false;
  };
  const RunDirNames names_made(names_in(dir.get()), single_case);
  std::string name;
  for (unsigned long attempt = 0; name.empty(); ++attempt) {
    name = names_made.candidate(attempt);
    if (!make(name)) name.clear();
  }
  // Held, and so in use, for as long as the caller keeps the hold.
  auto held = std::make_shared<UniqueFd>(::openat(dir.get(), fmt::format("{}/{}", name, kLock).c_str(),
                                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (held->valid()) ::flock(held->get(), LOCK_EX);

  // Bounded, as the base stays locked meanwhile: every other suite that
  // saves output waits for it.
  std::vector<std::string> old = names_made.earlier_of_case();
  for (std::string& run : names_made.runs_to_prune(name)) old.push_back(std::move(run));
  for (const std::string& prune : old) {
    if (std::chrono::steady_clock::now() >= until) break;
    remove_unused(dir.get(), prune, base / prune, until);
  }
  return {base / name, std::move(held)};
}

}  // namespace live

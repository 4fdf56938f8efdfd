#include "system/run_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/posix/files.h"
#include "system/unique_fd.h"

namespace live {
namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kCasePrefix = "case-";
constexpr const char* kLock = ".lock";

[[noreturn]] void refuse(const std::filesystem::path& base, std::string_view why) {
  throw std::system_error(EPERM, std::system_category(),
                          fmt::format("refusing {} for saved output: {}; another user could have made it", base.string(),
                                      why));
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
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::system_category(), "cannot open " + base.string());
  if (st.st_uid != ::geteuid()) refuse(base, fmt::format("it belongs to uid {}", st.st_uid));
  if ((st.st_mode & 077) != 0) refuse(base, fmt::format("others have rights on it (mode {:o})", st.st_mode & 07777));
  return fd;
}

/// The run numbers in the base, newest first.
std::vector<unsigned long> run_numbers(int base) {
  std::vector<unsigned long> numbers;
  const int listing = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return numbers;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kRunPrefix)) continue;
    unsigned long n = 0;
    const char* digits = name.data() + kRunPrefix.size();
    const auto [end, ec] = std::from_chars(digits, name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size()) numbers.push_back(n);
  }
  ::closedir(dir);
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

/// Whether the run directory `name` is held by a suite still running.
bool in_use(int base, const std::string& name) {
  const UniqueFd lock(::openat(base, fmt::format("{}/{}", name, kLock).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  return lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0;
}

}  // namespace

std::filesystem::path make_output_run_dir(const std::filesystem::path& tmp, std::string_view single_case) {
  const std::filesystem::path base = tmp / fmt::format("vek-live-output-{}", ::geteuid());
  const UniqueFd dir = open_base(base);
  // Taking a number and pruning old runs happen under the base's lock, so
  // that no suite prunes a run directory another has made but not yet locked.
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "cannot lock " + base.string());
  }
  std::vector<unsigned long> numbers = run_numbers(dir.get());
  std::string name;
  if (!single_case.empty()) {
    name = fmt::format("{}{}", kCasePrefix, single_case);
    if (in_use(dir.get(), name)) {
      name.clear();
    } else {
      // What cannot be removed in time stays; the run then gets a number.
      remove_tree_at(dir.get(), name, base / name, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
        if (errno != EEXIST) throw std::system_error(errno, std::system_category(), "cannot create " + (base / name).string());
        name.clear();
      }
    }
  }
  for (unsigned long n = numbers.empty() ? 1 : numbers.front() + 1; name.empty(); ++n) {
    name = fmt::format("{}{}", kRunPrefix, n);
    if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) throw std::system_error(errno, std::system_category(), "cannot create " + (base / name).string());
    name.clear();
  }
  // Held, and so in use, for as long as this process lives.
  static UniqueFd held;
  held = UniqueFd(::openat(dir.get(), fmt::format("{}/{}", name, kLock).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (held.valid()) ::flock(held.get(), LOCK_EX);

  numbers = run_numbers(dir.get());
  for (std::size_t i = kKeptOutputRuns; i < numbers.size(); ++i) {
    const std::string old = fmt::format("{}{}", kRunPrefix, numbers[i]);
    if (!in_use(dir.get(), old)) remove_tree_at(dir.get(), old, base / old);
  }
  return base / name;
}

}  // namespace live

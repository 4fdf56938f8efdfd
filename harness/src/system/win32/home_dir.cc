// Windows: homes under the user's temporary directory, each held open
// without delete sharing, so that the tool can neither move nor remove the
// home itself while it runs.
#include "system/home_dir.h"

#include "system/win32/win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/files.h"
#include "system/interrupt_cleanup.h"
#include "system/tree_removal.h"

namespace live {
namespace {

std::string describe(const RemoveFailure& failure) {
  return fmt::format("{}: {}", utf8_of(failure.path), failure.error.message());
}

/// Removes an interrupted home; a file takes its place until the process
/// ends, so that a case thread still filling it cannot make it again.
void remove_home_interrupted(int dir_fd, const std::filesystem::path& path, LastRemovals& last) {
  ::_close(dir_fd);
  // Nobody else will say it: the suite is ending.
  if (const auto failed = remove_tree(path, std::chrono::steady_clock::now() + kRemovalBudget)) {
    std::fprintf(stderr, "live: home left behind: %s (%s)\n", utf8_of(path).c_str(), describe(*failed).c_str());
  }
  HANDLE placeholder = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (placeholder != INVALID_HANDLE_VALUE) {
    CloseHandle(placeholder);
    last.push_back(path);
  }
}

/// Opens `path`, a directory, held without delete sharing: while this is
/// open, no one can remove or move it.
HANDLE hold_directory(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::filesystem::path temp_root() {
  std::error_code error;
  // GetTempPathW's rule: TMP, TEMP, USERPROFILE, then the Windows directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (!error && !std::filesystem::is_directory(dir, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    throw std::system_error(error,
                            fmt::format("cannot use the temporary directory {} (from TMP or TEMP)", utf8_of(dir)));
  }
  return std::filesystem::absolute(dir);
}

HomeDir::HomeDir(const TempNames& names, bool keep) : names_(names), keep_(keep) {
  const std::filesystem::path root = temp_root();
  std::random_device random;
  // Held from creation to registration, so that an interruption never misses it.
  auto held = cleanup_lock();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path candidate = root / fmt::format("{}{:08x}", keep_ ? names.kept() : names.home(), random());
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = std::move(candidate);
      break;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS || attempt == 100) {
      throw std::system_error(static_cast<int>(err), std::system_category(),
                              "cannot create a home directory in " + utf8_of(root));
    }
  }
  if (keep_) return;
  HANDLE dir = hold_directory(path_);
  const int fd = dir == INVALID_HANDLE_VALUE ? -1 : ::_open_osfhandle(reinterpret_cast<intptr_t>(dir), _O_RDONLY);
  if (fd < 0) {
    const DWORD err = GetLastError();
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    RemoveDirectoryW(path_.c_str());
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "cannot open the home directory " + utf8_of(path_));
  }
  dir_ = UniqueFd(fd);
  // The descriptor stays valid for the clean-up: the destructor closes it
  // only once the clean-up is forgotten, which an interruption never allows.
  cleanup_key_ =
      track_cleanup([fd, path = path_](LastRemovals& last) { remove_home_interrupted(fd, path, last); }, held);
}

std::optional<std::string> HomeDir::remove() {
  if (removed_ || path_.empty() || keep_) return std::nullopt;
  removed_ = true;
  untrack_cleanup(cleanup_key_);
  dir_.reset();
  const auto until = std::chrono::steady_clock::now() + kRemovalBudget;
  const auto failed = remove_tree(path_, until);
  if (!failed) return std::nullopt;
  if (std::chrono::steady_clock::now() >= until) {
    const std::filesystem::path leftover = leftover_path(path_, names_);
    if (MoveFileW(path_.c_str(), leftover.c_str())) {
      // Held until this suite ends, so that no other run removes it
      // meanwhile: the handle is never closed.
      (void)hold_directory(leftover);
      return left_too_large(path_, leftover);
    }
  }
  return fmt::format("{} ({})", utf8_of(path_), describe(*failed));
}

LeftoverSweep remove_leftover_homes(const std::filesystem::path& root, const TempNames& names,
                                    const RemovalDeadline& until) {
  LeftoverSweep sweep;
  std::error_code error;
  std::vector<std::filesystem::path> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    if (utf8_of(entry.path().filename()).starts_with(names.leftover())) leftovers.push_back(entry.path());
  }
  std::rotate(leftovers.begin(), leftovers.begin() + static_cast<std::ptrdiff_t>(sweep_start(leftovers.size())),
              leftovers.end());
  for (const std::filesystem::path& leftover : leftovers) {
    if (until.passed()) {
      sweep.unfinished = true;
      break;
    }
    // One that a suite still running holds cannot be opened for deleting.
    HANDLE probe =
        CreateFileW(leftover.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) continue;
    CloseHandle(probe);
    ++sweep.found;
    const std::optional<RemoveFailure> failed = remove_tree(leftover, until);
    if (!failed) {
      ++sweep.removed;
    } else if (failed->error == make_error_code(RemovalStop::out_of_time)) {
      sweep.unfinished = true;
    }
  }
  return sweep;
}

}  // namespace live

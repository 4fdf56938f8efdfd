// The throw-away directory one run of a tool lives in, under the system's
// temporary directory. One file per system (posix/home_dir.cc,
// win32/home_dir.cc).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

namespace live {

/// The system's temporary directory, made absolute: on POSIX TMPDIR, TMP,
/// TEMP or TEMPDIR, else /tmp; on Windows GetTempPath's rule. Throws
/// std::system_error naming the directory and the variable it came from
/// when it is missing or not a directory.
std::filesystem::path temp_root();

/// How long removing one home may take. Past it the home is left, renamed
/// as a leftover (kLeftoverPrefix) that a later run removes, so that a case
/// ends in bounded time however much its tool wrote.
inline constexpr std::chrono::seconds kRemovalBudget{5};
/// How the names of homes, and of such leftovers, begin in the temporary directory.
inline constexpr std::string_view kHomePrefix = "vek-live-";
inline constexpr std::string_view kLeftoverPrefix = "vek-live-left-";
/// How the names of kept homes (--keep-homes) begin: they are never a later
/// run's to remove.
inline constexpr std::string_view kKeptPrefix = "vek-live-kept-";

/// Where the home at `path` is left when it cannot be removed in time:
/// beside it, kLeftoverPrefix and the rest of its name.
std::filesystem::path leftover_path(const std::filesystem::path& path);

/// What the case is told of the home at `home`, left as `leftover`.
std::string left_too_large(const std::filesystem::path& home, const std::filesystem::path& leftover);

/// Removes, until `until`, the leftovers in `root` (the temporary directory)
/// of suites that have ended: the homes they left as leftovers, and the
/// homes of suites killed outright (SIGKILL, ctest's time limit). Those of a
/// suite still running (it holds them locked from before their first use)
/// stay, and so do kept homes and those of other users. Errors are not
/// reported: what is left now goes on a later run.
void remove_leftover_homes(const std::filesystem::path& root, std::chrono::steady_clock::time_point until);

/// A fresh directory under temp_root(), removed with all its contents by
/// remove(), even where the tool took away the rights to do so or moved it
/// away (on POSIX it is known by descriptor and by device and inode, not only
/// by path; on Windows it is held open so that it cannot be moved). On
/// interruption it is renamed before it is removed, so that nothing written
/// to it meanwhile stays. Move-only.
class HomeDir {
 public:
  /// Creates the directory; with `keep` it is never removed. Throws
  /// std::system_error on failure.
  explicit HomeDir(bool keep);
  HomeDir(HomeDir&& other) noexcept;
  HomeDir& operator=(HomeDir&&) = delete;
  HomeDir(const HomeDir&) = delete;
  HomeDir& operator=(const HomeDir&) = delete;
  /// Removes the directory unless remove() already did; what is left is
  /// reported on stderr.
  ~HomeDir();

  /// Absolute, whatever the temporary directory's setting.
  const std::filesystem::path& path() const { return path_; }
  bool kept() const { return keep_; }

  /// Removes the directory with everything in it, unless it is kept, within
  /// kRemovalBudget; returns what was left behind ("<path> (<path>: <why>)",
  /// or where a home too large to remove in time was left), if anything.
  std::optional<std::string> remove();

 private:
  std::filesystem::path path_;
  bool keep_ = false;
  UniqueFd dir_;          ///< the directory itself, wherever it is moved
  int cleanup_key_ = -1;  ///< its clean-up on interruption
  bool removed_ = false;
};

}  // namespace live

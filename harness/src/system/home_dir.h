// The throw-away directory one run of a tool lives in, under the system's
// temporary directory. One file per system (posix/home_dir.cc,
// win32/home_dir.cc).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/tree_removal.h"
#include "system/unique_fd.h"

namespace live {

/// The system's temporary directory, made absolute: on POSIX TMPDIR, TMP,
/// TEMP or TEMPDIR, else /tmp; on Windows GetTempPath's rule. Throws
/// std::system_error naming the directory and the variable it came from
/// when it is missing or not a directory.
std::filesystem::path temp_root();

/// How long removing one home may take. Past it the home is left, renamed
/// as a leftover (TempNames::leftover) that a later run removes, so that a case
/// ends in bounded time however much its tool wrote.
inline constexpr std::chrono::seconds kRemovalBudget{5};
/// How the names of what a suite makes in the temporary directory begin,
/// from one prefix its caller gives: homes, the leftovers of homes too large
/// to remove in time, kept homes (--keep-homes, never a later run's to
/// remove), and the base of saved output. The prefix must outlive it.
struct TempNames {
  std::string_view prefix;

  std::string home() const { return std::string(prefix); }
  std::string leftover() const { return std::string(prefix) + "left-"; }
  std::string kept() const { return std::string(prefix) + "kept-"; }
  /// The saved output's base of the user `user`.
  std::string output_base(std::string_view user) const { return std::string(prefix) + "output-" + std::string(user); }
};

/// Where the home at `path` is left when it cannot be removed in time:
/// beside it, the leftover prefix and the rest of its name.
std::filesystem::path leftover_path(const std::filesystem::path& path, const TempNames& names);

/// What the case is told of the home at `home`, left as `leftover`.
std::string left_too_large(const std::filesystem::path& home, const std::filesystem::path& leftover);

/// Where a sweep of `count` leftovers begins: at a place of its own each
/// time, so that one too large for a sweep does not keep every sweep from
/// those after it.
std::size_t sweep_start(std::size_t count);

/// What remove_leftover_homes found of suites that have ended, and removed.
struct LeftoverSweep {
  std::size_t found = 0;
  std::size_t removed = 0;
  bool unfinished = false;  ///< stopped (by its time or its flag) before it was done
};

/// Removes, until `until` (its time, or its flag), the leftovers in `root`
/// (the temporary directory) of suites that have ended: the homes they left
/// as leftovers, and the homes of suites killed outright (SIGKILL, ctest's
/// time limit). Those of a suite still running (it holds them locked from
/// before their first use) stay, and so do kept homes and those of other
/// users. Errors are not reported: what is left now goes on a later run.
LeftoverSweep remove_leftover_homes(const std::filesystem::path& root, const TempNames& names,
                                    const RemovalDeadline& until);

/// A fresh directory under temp_root(), removed with all its contents by
/// remove(), even where the tool took away the rights to do so or moved it
/// away (on POSIX it is known by descriptor and by device and inode, not only
/// by path; on Windows it is held open so that it cannot be moved). On
/// interruption it is renamed before it is removed, so that nothing written
/// to it meanwhile stays. Move-only.
class HomeDir {
 public:
  /// Creates the directory, named as `names` says; with `keep` it is never
  /// removed. Throws std::system_error on failure.
  HomeDir(const TempNames& names, bool keep);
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
  TempNames names_;
  bool keep_ = false;
  UniqueFd dir_;          ///< the directory itself, wherever it is moved
  int cleanup_key_ = -1;  ///< its clean-up on interruption
  bool removed_ = false;
};

}  // namespace live

// The throw-away directory one run of a tool lives in, under the system's
// temporary directory. One file per system (posix/home_dir.cc,
// win32/home_dir.cc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "system/unique_fd.h"

namespace live {

/// The system's temporary directory, made absolute: on POSIX TMPDIR, TMP,
/// TEMP or TEMPDIR, else /tmp; on Windows GetTempPath's rule. Throws
/// std::system_error naming the directory and the variable it came from
/// when it is missing or not a directory.
std::filesystem::path temp_root();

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

  /// Removes the directory with everything in it, unless it is kept;
  /// returns what was left behind ("<path> (<path>: <why>)"), if anything.
  std::optional<std::string> remove();

 private:
  std::filesystem::path path_;
  bool keep_ = false;
  UniqueFd dir_;          ///< the directory itself, wherever it is moved
  int cleanup_key_ = -1;  ///< its clean-up on interruption
  bool removed_ = false;
};

}  // namespace live

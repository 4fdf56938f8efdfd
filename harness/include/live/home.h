// The throw-away home every case runs the tool in, and the choice of tool.
#pragma once

#include <filesystem>
#include <optional>

#include <string>
#include <string_view>

#include "live/files.h"
#include "live/process.h"

namespace live {

/// The tool under test: VEK_BINARY when it is set, else the tool built next
/// to the suite. Worked out on first use and kept, like the rest of the
/// suite's settings.
std::string tool_binary();

/// tool_binary()'s rule for a VEK_BINARY value (nullopt: unset), seen from
/// working directory `cwd`. A value is bytes, used as given (empty included),
/// except that a relative path with a '/' is made absolute against `cwd`, so
/// that it names the same file from a case's project directory. A name
/// without a '/' stays as it is: there is no PATH search.
std::string tool_binary_from(std::optional<std::string_view> vek_binary, const std::filesystem::path& cwd);

/// The system's temporary directory (TMPDIR, TMP, TEMP or TEMPDIR, else
/// /tmp), made absolute. Throws std::system_error naming the directory and
/// the variable it came from when it is missing or not a directory.
std::filesystem::path temp_root();

/// The text of `.claude/settings.json` for tool path `tool`: backslashes become
/// forward slashes, then the path goes in verbatim.
std::string settings_text(std::string_view tool);

/// A fresh directory under the system's temporary directory, removed with all
/// its contents when the owner goes away, even where the tool took away the
/// rights to do so or moved it away (it is known by descriptor and by device
/// and inode, not only by path). What cannot be removed is noted in the
/// case's record, and the case fails naming it. On interruption it is
/// renamed before it is removed, so that nothing written to it meanwhile
/// stays. Under keep_homes the directory stays, and the record names it.
/// Movable, never copied.
class IsolatedHome {
 public:
  /// Creates the directory; throws std::system_error on failure.
  IsolatedHome();
  IsolatedHome(IsolatedHome&& other) noexcept;
  IsolatedHome& operator=(IsolatedHome&&) = delete;
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  ~IsolatedHome();

  /// Absolute, whatever the temporary directory's setting.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
  UniqueFd dir_;           ///< the directory itself, wherever it is moved
  int cleanup_key_ = -1;   ///< its clean-up on interruption
};

/// Creates a home holding only `.claude/settings.json` for tool_binary().
/// Throws std::system_error / std::filesystem::filesystem_error on failure,
/// after removing what it created.
IsolatedHome make_home();

}  // namespace live

// The throw-away home every case runs the tool in, and the choice of tool.
#pragma once

#include <filesystem>
#include <optional>

#include "live/files.h"
#include <string>
#include <string_view>

namespace live {

/// The tool under test: VEK_BINARY when it is set and valid UTF-8 (unchanged,
/// even when empty), else the tool built next to the suite.
std::string tool_binary();

/// tool_binary()'s rule for a given VEK_BINARY value (nullopt: unset).
std::string tool_binary_from(std::optional<std::string_view> vek_binary);

/// The text of `.claude/settings.json` for tool path `tool`: backslashes become
/// forward slashes, then the path goes in verbatim.
std::string settings_text(std::string_view tool);

/// A fresh directory under the system's temporary directory, removed with all
/// its contents when the owner goes away, even where the tool took away the
/// rights to do so. What cannot be removed is noted in the case's record, and
/// the case fails naming it. Under keep_homes the directory stays, and the
/// record names it. Movable, never copied.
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
};

/// Creates a home holding only `.claude/settings.json` for tool_binary().
/// Throws std::system_error / std::filesystem::filesystem_error on failure,
/// after removing what it created.
IsolatedHome make_home();

}  // namespace live

// The throw-away home every case runs the tool in, and the fixture files a
// case writes into it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace live {

class HomeDir;

/// A fresh directory under the system's temporary directory, removed with
/// all its contents when the case ends, even where the tool took away the
/// rights to do so or moved it away. What cannot be removed fails the case,
/// naming it. Under --keep-homes the directory stays, and the case's report
/// names it. Movable, never copied.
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
  const std::filesystem::path& path() const;

 private:
  std::unique_ptr<HomeDir> dir_;
};

/// The suite's own process id, for a fixture that must name a process that
/// is running (a live agent's pid). The case's snapshot shows it as "[PID]",
/// but only in a case that asked for it here: in any other, the same number
/// is the tool's own and stays as it is.
long long suite_process_id_for_tool();

/// Creates (or truncates) `path` and writes exactly `bytes`. Throws
/// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace live

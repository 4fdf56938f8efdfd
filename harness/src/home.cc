/*
 * Chooses the tool binary and builds the temporary home a case runs it in. make_home creates an
 * IsolatedHome under temp_root() and writes a settings file naming tool_binary(); the destructor
 * removes the tree again. Homes that were kept or could not be removed are noted in the current
 * case's record.
 */
#include "live/home.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "live/build_config.h"
#include "live/files.h"
#include "live/interrupt.h"
#include "live/report.h"
#include "live/settings.h"
#include "live/text.h"

namespace live {
// A relative path with a slash is tied to `cwd`, because the tool may run in another directory:
// "bin/vek" under "/w" gives "/w/bin/vek". A bare "vek" and an absolute path stay unchanged.
std::string tool_binary_from(std::optional<std::string_view> vek_binary, const std::filesystem::path& cwd) {
  if (!vek_binary) return std::string(build_config::kDefaultToolPath);
  const std::string value(*vek_binary);
  if (value.find('/') != std::string::npos && !value.starts_with('/')) return (cwd / value).string();
  return value;
}

std::string tool_binary() {
  // Once: the suite never changes its own environment or working directory.
  static const std::string binary = [] {
    const char* value = std::getenv("VEK_BINARY");
    std::error_code ignored;  // without a working directory only absolute paths are left
    return tool_binary_from(value ? std::optional<std::string_view>(value) : std::nullopt,
                            std::filesystem::current_path(ignored));
  }();
  return binary;
}

std::filesystem::path temp_root() {
  const char* source = "the default";
  std::filesystem::path dir = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // An empty variable counts as unset. The first non-empty one is final: if it is unusable, the
    // error names it and no later one is tried.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      source = name;
      dir = value;
      break;
    }
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(dir, error);
  // An existing plain file gives no error from status, so it gets one here.
  if (!error && !std::filesystem::is_directory(status)) error = std::make_error_code(std::errc::not_a_directory);
  if (error) {
    throw std::system_error(error, fmt::format("cannot use the temporary directory {} (from {})", dir.string(), source));
  }
  return std::filesystem::absolute(dir);
}

// Backslashes become slashes because they would start JSON escapes; doubled braces print as single
// ones.
std::string settings_text(std::string_view tool) {
  std::string p(tool);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fmt::format(R"({{"env":{{"VEK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", p, p);
}

IsolatedHome::IsolatedHome() : keep_(suite_settings().keep_homes) {
  std::string pattern = (temp_root() / "vek-live-XXXXXX").string();
  // Held from creation to registration, so that an interruption never misses it.
  auto held = cleanup_lock();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "cannot create a home directory like " + pattern);
  }
  path_ = pattern;
  // A kept home is not registered, so an interruption leaves it in place too.
  if (!keep_) track_home(path_, held);
}

IsolatedHome::IsolatedHome(IsolatedHome&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {
  // An empty path marks a home that owns nothing, so only the new owner's destructor removes the
  // directory.
  other.path_.clear();
}

IsolatedHome::~IsolatedHome() {
  if (path_.empty()) return;
  if (keep_) {
    current_case_record().homes_kept.push_back(path_);
    return;
  }
  std::optional<RemoveFailure> failed = remove_tree(path_);
  // Comes after the removal, so an interruption during it still finds the home registered.
  untrack_home(path_);
  if (failed) {
    current_case_record().homes_left_behind.push_back(
        fmt::format("{} ({}: {})", path_.string(), failed->path.string(), failed->error.message()));
  }
}

IsolatedHome make_home() {
  IsolatedHome home;
  // The home is new and empty: one mkdir makes `.claude`.
  const std::filesystem::path claude = home.path() / ".claude";
  if (::mkdir(claude.c_str(), 0777) != 0) {
    // Saved first, because is_directory may change errno.
    const int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(claude)) {
      throw std::system_error(err, std::system_category(), "cannot create " + claude.string());
    }
  }
  write_file(home.path() / ".claude" / "settings.json", settings_text(tool_binary()));
  return home;
}

}  // namespace live

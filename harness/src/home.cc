#include "live/home.h"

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
std::string tool_binary_from(std::optional<std::string_view> vek_binary) {
  if (vek_binary && is_valid_utf8(*vek_binary)) return std::string(*vek_binary);
  return std::string(build_config::kDefaultToolPath);
}

std::string tool_binary() {
  // getenv is safe here: the suite never changes its own environment.
  const char* value = std::getenv("VEK_BINARY");
  return tool_binary_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string settings_text(std::string_view tool) {
  std::string p(tool);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fmt::format(R"({{"env":{{"VEK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", p, p);
}

IsolatedHome::IsolatedHome() : keep_(suite_settings().keep_homes) {
  std::string pattern = (std::filesystem::absolute(std::filesystem::temp_directory_path()) / "vek-live-XXXXXX").string();
  // Held from creation to registration, so that an interruption never misses it.
  auto held = cleanup_lock();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "cannot create a home directory like " + pattern);
  }
  path_ = pattern;
  if (!keep_) track_home(path_, held);
}

IsolatedHome::IsolatedHome(IsolatedHome&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {
  other.path_.clear();
}

IsolatedHome::~IsolatedHome() {
  if (path_.empty()) return;
  if (keep_) {
    current_case_record().homes_kept.push_back(path_);
    return;
  }
  std::optional<RemoveFailure> failed = remove_tree(path_);
  untrack_home(path_);
  if (failed) {
    current_case_record().homes_left_behind.push_back(
        fmt::format("{} ({}: {})", path_.string(), failed->path.string(), failed->error.message()));
  }
}

IsolatedHome make_home() {
  IsolatedHome home;
  std::filesystem::create_directories(home.path() / ".claude");
  write_file(home.path() / ".claude" / "settings.json", settings_text(tool_binary()));
  return home;
}

}  // namespace live

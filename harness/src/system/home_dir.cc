// What every system's home directory shares.
#include "system/home_dir.h"

#include <cstdio>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "system/files.h"

namespace live {

std::filesystem::path leftover_path(const std::filesystem::path& path, const TempNames& names) {
  std::string name = utf8_of(path.filename());
  // With the prefix "t-", the name "t-ab" becomes "t-left-ab"; without this step it would be
  // "t-left-t-ab". A name that lacks the prefix is kept whole.
  if (name.starts_with(names.prefix)) name.erase(0, names.prefix.size());
  return path.parent_path() / path_from_utf8(names.leftover() + name);
}

std::string left_too_large(const std::filesystem::path& home, const std::filesystem::path& leftover) {
  return fmt::format("{} (too large to remove within {} s; left as {}, which a later run of the suite removes)",
                     utf8_of(home), kRemovalBudget.count(), utf8_of(leftover));
}

std::size_t sweep_start(std::size_t count) {
  // For a count of zero, count - 1 below would wrap round to the largest size_t; for one there is
  // nothing to choose.
  if (count < 2) return 0;
  std::random_device random;
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

// The source is left marked as removed, with no path and a key of -1, so its destructor returns at
// once and only the new object removes the directory.
HomeDir::HomeDir(HomeDir&& other) noexcept
    : path_(std::move(other.path_)),
      names_(other.names_),
      keep_(other.keep_),
      dir_(std::move(other.dir_)),
      cleanup_key_(std::exchange(other.cleanup_key_, -1)),
      removed_(std::exchange(other.removed_, true)) {
  other.path_.clear();
}

HomeDir::~HomeDir() {
  if (removed_ || path_.empty()) return;
  if (const std::optional<std::string> left = remove())
    std::fprintf(stderr, "live: home left behind: %s\n", left->c_str());
}

}  // namespace live

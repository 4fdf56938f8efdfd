// What every system's home directory shares.
#include "system/home_dir.h"

#include <cstdio>
#include <utility>

namespace live {

HomeDir::HomeDir(HomeDir&& other) noexcept
    : path_(std::move(other.path_)),
      keep_(other.keep_),
      dir_(std::move(other.dir_)),
      cleanup_key_(std::exchange(other.cleanup_key_, -1)),
      removed_(std::exchange(other.removed_, true)) {
  other.path_.clear();
}

HomeDir::~HomeDir() {
  if (removed_ || path_.empty()) return;
  if (const std::optional<std::string> left = remove()) std::fprintf(stderr, "live: home left behind: %s\n", left->c_str());
}

}  // namespace live

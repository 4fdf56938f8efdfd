// POSIX: trees removed by descriptor, never through a link nor across a
// mount, with a few descriptors at any depth.
#include "system/posix/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "system/posix/host.h"
#include "system/unique_fd.h"

namespace live {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Gives the owner every right on `name` in `parent`; the tree is ours, and a
/// tool may have locked a directory we must empty.
bool unlock(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0;
}

/// A directory on the way down: who it is, so that the way back up can be
/// checked, its name in its parent, and the entries still to remove, each
/// stored as its d_type byte, its name and a NUL.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  std::string entries;
  std::size_t next = 0;
};

/// One removal of a tree: the directories from its top down to the one
/// being emptied, of which only the last is held open.
class TreeRemoval {
 public:
  TreeRemoval(const std::filesystem::path& shown_as, std::optional<RemovalDeadline> until)
      : shown_as_(shown_as), until_(until) {}

  /// Removes entry `name` of `parent` with everything below it.
  std::optional<RemoveFailure> remove(int parent, const std::string& name);
  /// Removes everything below the open directory `dir`, keeping it.
  std::optional<RemoveFailure> empty(int dir);

 private:
  /// Empties the open directory `dir`, called `name`, level by level; then
  /// removes it from `parent`, unless `parent` is negative.
  std::optional<RemoveFailure> take_down(UniqueFd dir, int parent, const std::string& name);

  /// Records a failure on `entry` of the directory being emptied (on the
  /// top itself when none is), unless an earlier one was recorded.
  void failed(std::string_view entry, std::error_code error);
  void failed(std::string_view entry, int err) { failed(entry, std::error_code(err, std::system_category())); }

  /// Unlinks `name` of `dir` unless it is a directory; a directory is
  /// opened instead, with the rights to empty it, and returned.
  UniqueFd unlink_or_open(int dir, const char* name, unsigned char type);

  /// Lists the open directory `dir`, called `name`, as a new level below
  /// the others; false with errno set when it cannot be read.
  bool descend(int dir, std::string name);

  const std::filesystem::path& shown_as_;
  std::optional<RemovalDeadline> until_;
  std::size_t handled_ = 0;  ///< entries handled, for looking at the clock now and then
  std::vector<Level> levels_;
  std::vector<char> buffer_;  ///< room for reading directories, kept from one to the next
  std::optional<RemoveFailure> first_;
};

void TreeRemoval::failed(std::string_view entry, std::error_code error) {
  if (first_) return;
  // Paths are built only here: on the way down each would cost its depth.
  std::filesystem::path path = shown_as_;
  if (!levels_.empty()) {
    for (std::size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
    path /= entry;
  }
  first_ = RemoveFailure{std::move(path), error};
}

UniqueFd TreeRemoval::unlink_or_open(int dir, const char* name, unsigned char type) {
  if (type != DT_DIR) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) {  // Linux says EISDIR for a directory, POSIX allows EPERM
      failed(name, errno);
      return {};
    }
  }
  UniqueFd opened(host::open_directory_below(dir, name, kOpenDirectory));
  if (!opened.valid() && errno == EACCES && unlock(dir, name))
    opened = UniqueFd(host::open_directory_below(dir, name, kOpenDirectory));
  if (opened.valid()) return opened;
  if (errno == EXDEV) {
    // Never emptied, nor removed through: it is not the tree's.
    failed(name, make_error_code(RemovalStop::mounted));
    return {};
  }
  // Listed as a directory but replaced since: remove whatever is there now.
  if (type == DT_DIR && (errno == ENOTDIR || errno == ELOOP)) return unlink_or_open(dir, name, DT_UNKNOWN);
  if (errno != ENOENT) failed(name, errno == ENOTDIR || errno == ELOOP ? EPERM : errno);
  return {};
}

bool TreeRemoval::descend(int dir, std::string name) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  // Without write and search rights its entries cannot go. Root needs none,
  // and a directory about to go keeps no mode worth restoring.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dir, (st.st_mode & 07777) | S_IRWXU);
  Level level{st.st_dev, st.st_ino, std::move(name), {}, 0};
  // Every name is read before the first is removed: unlinking while reading
  // may skip entries.
  if (!host::read_directory(dir, buffer_, level.entries)) return false;
  levels_.push_back(std::move(level));
  return true;
}

std::optional<RemoveFailure> TreeRemoval::remove(int parent, const std::string& name) {
  UniqueFd dir = unlink_or_open(parent, name.c_str(), DT_UNKNOWN);
  if (!dir.valid()) return first_;
  return take_down(std::move(dir), parent, name);
}

std::optional<RemoveFailure> TreeRemoval::empty(int dir) {
  UniqueFd own(::openat(dir, ".", kOpenDirectory));
  if (!own.valid()) {
    failed({}, errno);
    return first_;
  }
  return take_down(std::move(own), -1, {});
}

std::optional<RemoveFailure> TreeRemoval::take_down(UniqueFd dir, int parent, const std::string& name) {
  if (!descend(dir.get(), name)) {
    failed({}, errno);
    return first_;
  }
  while (!levels_.empty()) {
    // The clock is read every few hundred entries; a tree may hold millions.
    if (until_ && ++handled_ % 256 == 0 && until_->passed()) {
      failed({}, make_error_code(RemovalStop::out_of_time));
      break;
    }
    Level& level = levels_.back();
    if (level.next < level.entries.size()) {
      const auto type = static_cast<unsigned char>(level.entries[level.next]);
      const char* entry = level.entries.c_str() + level.next + 1;
      level.next += std::strlen(entry) + 2;
      UniqueFd child = unlink_or_open(dir.get(), entry, type);
      if (!child.valid()) continue;
      if (!descend(child.get(), entry)) {
        failed(entry, errno);
        continue;
      }
      dir = std::move(child);  // the parent is found again through ".."
      continue;
    }
    const std::string done = std::move(level.name);
    levels_.pop_back();
    if (levels_.empty()) {
      dir.reset();
      if (parent >= 0 && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failed({}, errno);
      break;
    }
    // Should the tree have been moved meanwhile, ".." could lead outside it.
    UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up.valid() || ::fstat(up.get(), &st) != 0) {
      failed(done, errno);
      break;
    }
    if (st.st_dev != levels_.back().dev || st.st_ino != levels_.back().ino) {
      failed(done, make_error_code(RemovalStop::moved));
      break;
    }
    dir = std::move(up);
    if (::unlinkat(dir.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failed(done, errno);
  }
  return first_;
}

}  // namespace

std::optional<RemoveFailure> remove_tree_at(int parent_fd, const std::string& name,
                                            const std::filesystem::path& shown_as,
                                            std::optional<RemovalDeadline> until) {
  return TreeRemoval(shown_as, until).remove(parent_fd, name);
}

std::optional<RemoveFailure> empty_tree(int dir_fd, const std::filesystem::path& shown_as,
                                        std::optional<RemovalDeadline> until) {
  return TreeRemoval(shown_as, until).empty(dir_fd);
}

std::optional<RemoveFailure> remove_tree(const std::filesystem::path& given, std::optional<RemovalDeadline> until) {
  const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return RemoveFailure{parent, std::error_code(errno, std::system_category())};
  }
  return remove_tree_at(dir.get(), path.filename().string(), path, until);
}

}  // namespace live

// POSIX: files by descriptor, so that nothing is followed through a link
// and a tree moved meanwhile is never left half removed elsewhere.
#include "system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/home_dir.h"
#include "system/interrupt_cleanup.h"
#include "system/posix/files.h"
#include "system/posix/host.h"
#include "system/replace_backend.h"
#include "system/tree_removal.h"
#include "system/unique_fd.h"

namespace live {
namespace {

[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path, int err = errno) {
  throw std::system_error(err, std::system_category(), fmt::format("{} {}", what, path.string()));
}

void write_all(const UniqueFd& fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write", path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Closes `fd` and reports a failed close, which can be where a write error shows.
void close_checked(UniqueFd& fd, const std::filesystem::path& path) {
  if (::close(fd.release()) != 0) throw_errno("cannot write", path);
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return std::string(text); }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw_errno("cannot create", path);
  write_all(fd, bytes, path);
  close_checked(fd, path);
}

bool create_new_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid() && errno == EEXIST) return false;
  if (!fd.valid()) throw_errno("cannot create", path);
  close_checked(fd, path);
  return true;
}

namespace backend {

TrackedFile write_beside(const std::filesystem::path& path, std::string_view bytes) {
  std::string name = path.string() + ".tmp-XXXXXX";
  UniqueFd fd;
  TrackedFile temp;
  {
    // Registered as it is made: an interruption must not leave it beside the file.
    auto held = cleanup_lock();
    fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) throw_errno("cannot create a temporary file for", path);
    temp = {name, track_cleanup([name](LastRemovals&) { ::unlink(name.c_str()); }, held)};
  }
  try {
    if (::fchmod(fd.get(), 0644) != 0) throw_errno("cannot write", name);
    write_all(fd, bytes, name);
    close_checked(fd, name);
  } catch (...) {
    ::unlink(name.c_str());
    untrack_cleanup(temp.cleanup);
    throw;
  }
  return temp;
}

std::optional<TrackedFile> keep_second_name(const std::filesystem::path& path, const std::filesystem::path& second) {
  auto held = cleanup_lock();
  if (::link(path.c_str(), second.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot replace", path);
  }
  return TrackedFile{second, track_cleanup([second](LastRemovals&) { ::unlink(second.c_str()); }, held)};
}

std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::system_category()};
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace backend

std::size_t write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& shown_as,
                              std::optional<std::chrono::steady_clock::time_point> until) {
  // Written in slices so that a deadline is looked at while a large file goes out.
  constexpr std::size_t kSlice = std::size_t{8} << 20;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) throw_errno("cannot create", shown_as);
  std::size_t written = 0;
  while (written < bytes.size() && (!until || std::chrono::steady_clock::now() < *until)) {
    const std::string_view slice = bytes.substr(written, kSlice);
    write_all(fd, slice, shown_as);
    written += slice.size();
  }
  close_checked(fd, shown_as);
  return written;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw_errno("cannot open", path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read", path);
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

ScratchFile::ScratchFile(std::string_view stem, std::string_view extension) {
  std::string name = (temp_root() / fmt::format("{}-XXXXXX{}", stem, extension)).string();
  // Named only under the lock: an interruption finds it unnamed, or registered.
  auto held = cleanup_lock();
  fd_ = ::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd_ < 0) throw_errno("cannot create a temporary file in", temp_root());
  if (const std::optional<std::filesystem::path> reopened = host::reopenable_path(fd_)) {
    ::unlink(name.c_str());
    path_ = *reopened;
    return;
  }
  path_ = named_ = name;
  cleanup_ = track_cleanup([name](LastRemovals&) { ::unlink(name.c_str()); }, held);
}

ScratchFile::~ScratchFile() {
  if (!named_.empty()) {
    ::unlink(named_.c_str());
    untrack_cleanup(cleanup_);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string ScratchFile::read() const {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read", path_);
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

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
  TreeRemoval(const std::filesystem::path& shown_as, std::optional<std::chrono::steady_clock::time_point> until)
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
  std::optional<std::chrono::steady_clock::time_point> until_;
  std::size_t handled_ = 0;  ///< entries handled, for looking at the clock now and then
  std::vector<Level> levels_;
  std::vector<char> buffer_ = std::vector<char>(32 * 1024);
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
  if (!opened.valid() && errno == EACCES && unlock(dir, name)) opened = UniqueFd(host::open_directory_below(dir, name, kOpenDirectory));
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
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer_.data(), buffer_.size());
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at);
      at += entry->d_reclen;
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      level.entries += static_cast<char>(entry->d_type);
      level.entries += entry_name;
      level.entries += '\0';
    }
  }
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
    if (until_ && ++handled_ % 256 == 0 && std::chrono::steady_clock::now() >= *until_) {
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
                                            std::optional<std::chrono::steady_clock::time_point> until) {
  return TreeRemoval(shown_as, until).remove(parent_fd, name);
}

std::optional<RemoveFailure> empty_tree(int dir_fd, const std::filesystem::path& shown_as,
                                        std::optional<std::chrono::steady_clock::time_point> until) {
  return TreeRemoval(shown_as, until).empty(dir_fd);
}

std::optional<RemoveFailure> remove_tree(const std::filesystem::path& given,
                                         std::optional<std::chrono::steady_clock::time_point> until) {
  const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return RemoveFailure{parent, std::error_code(errno, std::system_category())};
  }
  return remove_tree_at(dir.get(), path.filename().string(), path, until);
}

namespace {

/// Opens directory `name` of `parent` (a descriptor, or AT_FDCWD for a
/// path), `dir` as a whole, without following a link: a link is refused.
UniqueFd open_unlinked_dir(int parent, const char* name, const std::filesystem::path& dir) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      throw std::system_error(EPERM, std::system_category(),
                              fmt::format("refusing {}: it is a symbolic link", dir.string()));
    }
    throw std::system_error(err, std::system_category(), "cannot open " + dir.string());
  }
  return fd;
}

/// Opens `dir` to save output in: `base` as it is, then each directory of
/// `below` by descriptor, made where missing, refusing a link; the last one
/// must be one where nobody else could plant a link or a file of their own.
UniqueFd open_capture_dir(const std::filesystem::path& base, const std::filesystem::path& below) {
  std::filesystem::path dir = base;
  UniqueFd fd;
  if (below.empty()) {
    fd = open_unlinked_dir(AT_FDCWD, base.c_str(), base);
  } else {
    // The base is the user's to name, links and all.
    fd = UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw_errno("cannot open", base);
    const std::vector<std::filesystem::path> parts(below.begin(), below.end());
    for (const std::filesystem::path& part : parts) {
      dir /= part;
      const bool made = ::mkdirat(fd.get(), part.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) throw_errno("cannot create", dir);
      fd = open_unlinked_dir(fd.get(), part.c_str(), dir);
      // The last is made for us alone to write in, whatever the umask.
      if (made && &part == &parts.back()) ::fchmod(fd.get(), 0755);
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::system_category(), "cannot open " + dir.string());
  if (st.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::system_category(),
                            fmt::format("refusing {}: owned by uid {}, not by this user (uid {})", dir.string(),
                                        st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::system_error(EPERM, std::system_category(),
                            fmt::format("refusing {}: writable by group or others (mode {:o})", dir.string(),
                                        st.st_mode & 07777));
  }
  return fd;
}

/// Saves `bytes` as `name` in `dir` as a file made just now: whatever had
/// that name goes first, a link without its target. Returns the bytes saved
/// by `until`.
std::size_t save_new(const UniqueFd& dir, const std::string& name, std::string_view bytes,
                     const std::filesystem::path& shown_as, std::chrono::steady_clock::time_point until) {
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::system_category(), "cannot replace " + shown_as.string());
  }
  return write_new_file_at(dir.get(), name, bytes, shown_as, until);
}

}  // namespace

std::vector<std::size_t> save_new_files(const std::filesystem::path& base, const std::filesystem::path& below,
                                        std::span<const NewFile> files, std::chrono::steady_clock::time_point until) {
  const std::filesystem::path dir = below.empty() ? base : base / below;
  const UniqueFd fd = open_capture_dir(base, below);
  std::vector<std::size_t> saved;
  for (const NewFile& file : files) saved.push_back(save_new(fd, file.name, file.bytes, dir / file.name, until));
  return saved;
}

}  // namespace live

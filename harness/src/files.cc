#include "live/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "live/process.h"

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

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw_errno("cannot create", path);
  write_all(fd, bytes, path);
  close_checked(fd, path);
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp = path.string() + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) throw_errno("cannot create a temporary file for", path);
  try {
    if (::fchmod(fd.get(), 0644) != 0) throw_errno("cannot write", temp);
    write_all(fd, bytes, temp);
    close_checked(fd, temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot replace", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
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

namespace {

/// What remove_tree found it could not remove, first failure first.
struct Removal {
  std::optional<RemoveFailure> first;
  void failed(const std::filesystem::path& path, int err) {
    if (!first) first = RemoveFailure{path, std::error_code(err, std::system_category())};
  }
};

/// Gives the owner every right on `name` in `parent`; the tree is ours, and a
/// tool may have locked a directory we must empty.
bool unlock(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0;
}

void remove_entry(int parent, const char* name, const std::filesystem::path& path, Removal& removal);

/// Removes every entry of the open directory `dir` (at `path`).
void empty_directory(int dir, const std::filesystem::path& path, Removal& removal) {
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    removal.failed(path, errno);
    return;
  }
  std::vector<std::string> names;  // read first: unlinking while reading may skip entries
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) remove_entry(dir, name.c_str(), path / name, removal);
}

/// Removes `name` of directory `parent`, with everything below it; a file
/// takes one unlink, a directory is emptied first.
void remove_entry(int parent, const char* name, const std::filesystem::path& path, Removal& removal) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) {  // Linux says EISDIR for a directory, POSIX allows EPERM
    removal.failed(path, errno);
    return;
  }
  int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 && errno == EACCES && unlock(parent, name)) {
    dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dir < 0) {
    removal.failed(path, errno == ENOTDIR ? EPERM : errno);
    return;
  }
  // Without write and search rights its entries cannot go.
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) unlock(parent, name);
  empty_directory(dir, path, removal);
  ::close(dir);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) removal.failed(path, errno);
}

}  // namespace

std::optional<RemoveFailure> remove_tree(const std::filesystem::path& given) {
  const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  Removal removal;
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno != ENOENT) removal.failed(parent, errno);
    return removal.first;
  }
  remove_entry(dir, path.filename().c_str(), path, removal);
  ::close(dir);
  return removal.first;
}

}  // namespace live

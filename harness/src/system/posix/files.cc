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
  if (::fstat(fd.get(), &st) != 0)
    throw std::system_error(errno, std::system_category(), "cannot open " + dir.string());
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

int open_directory_on_same_device(int dir, const char* name, int flags) {
  const int opened = ::openat(dir, name, flags);
  struct stat above {};
  struct stat below {};
  if (opened >= 0 && ::fstat(dir, &above) == 0 && ::fstat(opened, &below) == 0 && above.st_dev != below.st_dev) {
    ::close(opened);
    errno = EXDEV;
    return -1;
  }
  return opened;
}

}  // namespace live

#include "live/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

/// Closes descriptors on a thread of its own. The last close of a removed
/// directory is where the file system frees its block, and some file systems
/// (ext4 mounted with `discard`) wait for the disk there, 0.1-0.5 ms a
/// directory. The directory is already gone from the file system by then, so
/// nobody needs to wait with it.
class BackgroundCloser {
 public:
  static BackgroundCloser& instance() {
    // Never destroyed: its thread may still be closing while the process exits.
    static BackgroundCloser* const closer = new BackgroundCloser;
    return *closer;
  }

  /// Closes `fd` soon; at once, here, when too many are waiting already.
  void close_later(UniqueFd fd) {
    std::unique_lock lock(mutex_);
    if (!running_ || pending_.size() >= kMaxPending) {
      lock.unlock();
      fd.reset();
      return;
    }
    pending_.push_back(fd.release());
    wake_.notify_one();
  }

  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !closing_; });
  }

 private:
  // Bounds the descriptors held open, well inside the usual limit of 1024.
  static constexpr std::size_t kMaxPending = 64;

  BackgroundCloser() {
    // The thread starts with every signal blocked, so that none meant for
    // the process is ever handled here.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // Without a thread every close happens in the caller, as before.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      UniqueFd fd(pending_.front());
      pending_.pop_front();
      closing_ = true;
      lock.unlock();
      fd.reset();
      lock.lock();
      closing_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<int> pending_;
  bool closing_ = false;
  bool running_ = false;
};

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
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == EACCES && unlock(parent, name)) {
    dir = UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) {
    removal.failed(path, errno == ENOTDIR ? EPERM : errno);
    return;
  }
  // Without write and search rights its entries cannot go.
  if (::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) unlock(parent, name);
  empty_directory(dir.get(), path, removal);
  // Removed while still open, the directory is gone at once; what the file
  // system does to free it waits for the last close, made in the background.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) removal.failed(path, errno);
  BackgroundCloser::instance().close_later(std::move(dir));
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

void wait_for_background_closes() { BackgroundCloser::instance().wait_until_idle(); }

}  // namespace live

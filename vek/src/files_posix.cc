/*
 * Reads and replaces whole files through POSIX calls. Both functions turn a failed call into a
 * Refusal that names the path and the system's message. A replacement is written to a temporary
 * file, synced, closed and only then renamed over the target, so a failure before the rename
 * leaves the old content in place.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vek {
namespace {

std::string describe(int err) { return std::system_category().message(err); }

// A write may take only part of the bytes, so the rest is tried again: 100 bytes with 60 accepted
// leave 40 for the next turn.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Refusal(fmt::format("cannot open {}: {}", path.string(), describe(errno)));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may change errno.
      int err = errno;
      ::close(fd);
      throw Refusal(fmt::format("cannot read {}: {}", path.string(), describe(err)));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Refusal(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));

  std::string temp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Refusal(fmt::format("cannot write {}: {}", path.string(), describe(errno)));
  // `mkostemp` creates the file with mode 0600, so it is widened to let others read it. The chain
  // stops at the first failure, whose errno is saved next.
  bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw Refusal(fmt::format("cannot write {}: {}", path.string(), describe(err)));
  }
}

}  // namespace vek

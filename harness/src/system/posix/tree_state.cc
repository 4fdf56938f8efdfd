// POSIX: an entry's facts by lstat, a file read by a descriptor opened
// without following a link and checked against what lstat saw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/posix/host.h"
#include "system/tree_state_backend.h"
#include "system/unique_fd.h"

namespace live::backend {
namespace {

[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path, int err = errno) {
  throw std::system_error(err, std::system_category(), fmt::format("{} {}", what, path.string()));
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

}  // namespace

std::optional<EntryFacts> entry_facts(const std::filesystem::path& path) {
  struct stat st {};
  bool mount_root = false;
  if (const int err = host::stat_entry(path, st, mount_root); err != 0) {
    if (err == ENOENT) return std::nullopt;
    throw_errno("cannot read", path, err);
  }
  EntryFacts facts;
  facts.type = type_of(st.st_mode);
  facts.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // A mount of the same file system (a bind mount) has the same device:
  // the system says it is a mount's root instead.
  facts.device = mount_root ? ~std::uint64_t{0} : static_cast<std::uint64_t>(st.st_dev);
  if (facts.type == EntryType::link) {
    // A target longer than lstat said is read whole: it may have changed.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) throw_errno("cannot read the link", path);
      if (static_cast<std::size_t>(n) < buffer.size()) {
        facts.target.assign(buffer.data(), static_cast<std::size_t>(n));
        break;
      }
      if (buffer.size() > (std::size_t{1} << 20)) throw_errno("cannot read the link", path, ENAMETOOLONG);
      buffer.resize(buffer.size() * 2);
    }
  }
  return facts;
}

void read_file_chunks(const std::filesystem::path& path, const EntryFacts& seen,
                      const std::function<void(std::string_view)>& chunk) {
  // Non-blocking: what was a file when listed may be a FIFO by now.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) throw_errno("cannot read", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != seen.device) {
    throw_errno("cannot read", path, ESTALE);
  }
  // Exactly the size seen, in pieces of at most 64 KiB: a file that grew
  // since could grow without end, and one that shrank is not what was seen.
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(seen.size, std::uint64_t{64} << 10)), '\0');
  for (std::uint64_t left = seen.size; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read", path);
    if (n == 0) throw_errno("cannot read (it changed while being read)", path, ESTALE);
    left -= static_cast<std::uint64_t>(n);
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace live::backend

#include "live/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

}  // namespace live

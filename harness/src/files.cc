#include "live/files.h"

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

std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path) {
  const auto failure = [&](int err) -> std::optional<RemoveFailure> {
    return RemoveFailure{path, std::error_code(err, std::system_category())};
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : failure(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno);
    return std::nullopt;
  }
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::vector<std::filesystem::path> children;
  std::error_code listing;
  for (std::filesystem::directory_iterator it(path, listing), end; !listing && it != end; it.increment(listing)) {
    children.push_back(it->path());
  }
  std::optional<RemoveFailure> first;
  if (listing) first = RemoveFailure{path, listing};
  for (const auto& child : children) {
    auto failed = remove_tree(child);
    if (failed && !first) first = std::move(failed);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = failure(errno);
  return first;
}

}  // namespace live

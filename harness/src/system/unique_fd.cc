#include "system/unique_fd.h"

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace live {
namespace {

int close_descriptor(int fd) {
#if defined(_WIN32)
  return ::_close(fd);
#else
  return ::close(fd);
#endif
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ < 0) return;
  // After close() fails the descriptor is gone all the same (also on EINTR),
  // so it is never retried; only a bad descriptor, a bug, is worth a word.
  if (close_descriptor(std::exchange(fd_, -1)) != 0 && errno == EBADF) {
    std::fputs("live: close() on a descriptor that was not open\n", stderr);
  }
}

}  // namespace live

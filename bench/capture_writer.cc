// Writes N MiB to stdout and N MiB to stderr, alternating 64 KiB chunks, for
// the capture benchmarks: `capture_writer <MiB>`. Each stream repeats its own
// 64 KiB block, so a reader can check what it captured block by block.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "pattern.h"

namespace {

bool write_all(int fd, const std::string& block) {
  const char* p = block.data();
  std::size_t left = block.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long mib = std::strtol(argv[1], nullptr, 10);
  const std::string out = bench::block(bench::kStdoutSeed);
  const std::string err = bench::block(bench::kStderrSeed);
  const long blocks = mib * (1 << 20) / static_cast<long>(bench::kBlockSize);
  for (long i = 0; i < blocks; ++i) {
    if (!write_all(STDOUT_FILENO, out) || !write_all(STDERR_FILENO, err)) return 1;
  }
  return 0;
}

// Writes N MiB to stdout and N MiB to stderr, alternating 64 KiB chunks, for
// the capture benchmarks: `capture_writer <MiB>`. Each stream repeats its own
// 64 KiB block, so a reader can check what it captured block by block.
//
// Started as a vek (`capture_writer live list-psyches`, N in CAPTURE_MIB) it
// then ends as that case expects, with the hint on stderr and exit code 0, so
// that a whole golden case can be measured around the same capture.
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
  const bool as_vek = argc == 3 && std::string(argv[1]) == "live" && std::string(argv[2]) == "list-psyches";
  if (argc != 2 && !as_vek) return 2;
  const char* mib_text = as_vek ? std::getenv("CAPTURE_MIB") : argv[1];
  if (mib_text == nullptr) return 2;
  const long mib = std::strtol(mib_text, nullptr, 10);
  const std::string out = bench::block(bench::kStdoutSeed);
  const std::string err = bench::block(bench::kStderrSeed);
  const long blocks = mib * (1 << 20) / static_cast<long>(bench::kBlockSize);
  for (long i = 0; i < blocks; ++i) {
    if (!write_all(STDOUT_FILENO, out) || !write_all(STDERR_FILENO, err)) return 1;
  }
  if (as_vek && !write_all(STDERR_FILENO, "No psyche agents.\n")) return 1;
  return 0;
}

// Our side of the peer comparison, in the protocol every peer speaks:
//   peer capture <writer> <MiB>            one capture of both streams
//   peer spawn <held MiB> <runs> <dir|->   round trips of /bin/true
// Each prints one JSON line: seconds per run and, for capture, the peak
// resident memory per captured byte.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "memory.h"
#include "pattern.h"
#include "system/process.h"

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "capture") {
    const long mib = std::stol(args[2]);
    bench::reset_peak_rss();
    const std::size_t base = bench::current_rss();
    const auto start = clock::now();
    live::ProcessResult r = live::run_process({args[1], {args[2]}, {}, std::nullopt});
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    const double per_byte = static_cast<double>(bench::peak_rss() - base) / (2.0 * static_cast<double>(mib << 20));
    if (!bench::is_stream(r.out.view(), mib, bench::kStdoutSeed) ||
        !bench::is_stream(r.err.view(), mib, bench::kStderrSeed)) {
      std::fprintf(stderr, "captured bytes differ\n");
      return 1;
    }
    std::printf("{\"seconds\": %.6f, \"peak_per_byte\": %.4f}\n", seconds, per_byte);
    return 0;
  }
  if (args.size() == 4 && args[0] == "spawn") {
    bench::HeldMemory held(std::stoul(args[1]) << 20);
    const int runs = std::stoi(args[2]);
    std::optional<std::filesystem::path> dir;
    if (args[3] != "-") dir = args[3];
    const auto start = clock::now();
    for (int i = 0; i < runs; ++i) live::run_process({"/bin/true", {}, {}, dir});
    std::printf("{\"seconds\": %.9f}\n", std::chrono::duration<double>(clock::now() - start).count() / runs);
    return 0;
  }
  std::fprintf(stderr, "usage: peer capture <writer> <MiB> | peer spawn <held MiB> <runs> <dir|->\n");
  return 2;
}

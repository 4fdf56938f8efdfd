// The bytes capture_writer writes, shared with the benchmarks that check them.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace bench {

inline constexpr std::size_t kBlockSize = 64 * 1024;
inline constexpr unsigned kStdoutSeed = 1;
inline constexpr unsigned kStderrSeed = 2;

/// One block of a stream: printable bytes that differ between the streams.
inline std::string block(unsigned seed) {
  std::string b(kBlockSize, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('!' + (i * seed + i / 97) % 90);
  return b;
}

/// Whether `captured` is exactly `mib` MiB of the stream with `seed`.
inline bool is_stream(std::string_view captured, long mib, unsigned seed) {
  if (captured.size() != static_cast<std::size_t>(mib) << 20) return false;
  const std::string b = block(seed);
  for (std::size_t at = 0; at < captured.size(); at += kBlockSize) {
    if (std::memcmp(captured.data() + at, b.data(), kBlockSize) != 0) return false;
  }
  return true;
}

}  // namespace bench

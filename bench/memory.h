// Peak resident memory of this process, resettable between measurements.
#pragma once

#include <cstddef>

namespace bench {

/// Resets the kernel's peak-RSS mark to the current RSS (Linux 4.0 and later).
void reset_peak_rss();

/// VmHWM: the peak resident set since the last reset, in bytes.
std::size_t peak_rss();

/// VmRSS: the current resident set, in bytes.
std::size_t current_rss();

/// Holds `bytes` of memory, every page touched, until destroyed.
class HeldMemory {
 public:
  explicit HeldMemory(std::size_t bytes);
  ~HeldMemory();
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace bench

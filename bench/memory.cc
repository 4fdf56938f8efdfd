/*
 * Measures resident memory through /proc; callers reset the peak, take the current size as base,
 * work, then subtract base from the peak.
 */
#include "memory.h"

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace bench {
namespace {

std::size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel reports kB: for "VmRSS:  2048 kB", stoul skips the padding, stops at the unit,
    // and 2048 * 1024 gives 2097152 bytes.
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

}  // namespace

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t peak_rss() { return status_kib("VmHWM:"); }
std::size_t current_rss() { return status_kib("VmRSS:"); }

HeldMemory::HeldMemory(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  data_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Throwing from the constructor means the destructor never runs, so munmap never receives
  // MAP_FAILED.
  if (data_ == MAP_FAILED) throw std::bad_alloc();
  std::memset(data_, 1, bytes);  // touched, so it is really resident
}

HeldMemory::~HeldMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace bench

// The parts of the process layer that every system shares.
#include "live/process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace live {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

char* ByteBuffer::reserve_tail(std::size_t n, std::size_t most) {
  if (capacity_ - size_ < n) {
    // Doubling keeps growth cheap; a capped stream never holds more than its cap.
    const std::size_t wanted = std::max(size_ + n, std::min(capacity_ * 2, most));
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  return data_ + size_;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(reserve_tail(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

const char* status_code_name(int32_t code) {
  struct Named {
    uint32_t code;
    const char* name;
  };
  // The NTSTATUS codes a crashed Windows program exits with.
  static constexpr Named kNames[] = {
      {0x80000003, "breakpoint"},
      {0xC0000005, "access violation"},
      {0xC000001D, "illegal instruction"},
      {0xC0000017, "out of memory"},
      {0xC0000025, "noncontinuable exception"},
      {0xC000008C, "array bounds exceeded"},
      {0xC000008E, "floating-point division by zero"},
      {0xC0000094, "integer division by zero"},
      {0xC0000095, "integer overflow"},
      {0xC0000096, "privileged instruction"},
      {0xC00000FD, "stack overflow"},
      {0xC000013A, "ended by Ctrl-C"},
      {0xC0000135, "a DLL was not found"},
      {0xC0000139, "an entry point was not found"},
      {0xC0000142, "a DLL failed to initialise"},
      {0xC0000374, "heap corruption"},
      {0xC0000409, "stack buffer overrun or fail-fast exit"},
      {0xC0000420, "assertion failure"},
  };
  for (const Named& named : kNames) {
    if (named.code == static_cast<uint32_t>(code)) return named.name;
  }
  return nullptr;
}

std::string describe_exit(const ExitStatus& status) {
  if (status.code) {
    if (const char* name = status_code_name(*status.code)) {
      return fmt::format("{} (0x{:08X}, {})", *status.code, static_cast<uint32_t>(*status.code), name);
    }
    return fmt::format("{}", *status.code);
  }
  return fmt::format("-1 (killed by {})", signal_name(status.signal));
}

std::string describe_size(std::size_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes == 0 || bytes % 1024 != 0) return fmt::format("{} bytes", bytes);
  std::size_t value = bytes / 1024;
  std::size_t unit = 0;
  while (value % 1024 == 0 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", value, kUnits[unit]);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace live

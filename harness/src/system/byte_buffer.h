// The buffer a run's output is captured in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace live {

/// A growable byte buffer that is never zero-filled: capture can reach
/// hundreds of MiB, and realloc can move large blocks without copying.
/// Move-only.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Makes room for at least `n` more bytes and returns where they go,
  /// growing the capacity to no more than `most` (or size() + n, if more).
  /// Throws std::bad_alloc.
  char* reserve_tail(std::size_t n, std::size_t most = SIZE_MAX);
  /// Room left after the content, without growing.
  std::size_t spare() const { return capacity_ - size_; }
  /// Counts `n` bytes written at reserve_tail() as part of the content.
  void commit(std::size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  void append(std::string_view bytes);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace live

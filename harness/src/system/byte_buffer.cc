/*
 * Owns one block grown by realloc, with content up to size_ and room behind it that counts only
 * once committed.
 */
#include "system/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace live {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this test a self-move would free the block and then keep it.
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
    // A failed realloc leaves the old block in place, so the content survives the throw.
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

}  // namespace live

// Small helpers the Windows files share: owned handles, text at the API's
// UTF-16 boundary, and the system's words for an error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "system/utf8.h"

namespace live::win32 {

/// Owns one handle; closes it on destruction. Move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_ = nullptr;
};

/// Counts the processes still in `job`.
inline DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

/// UTF-8 (WTF-8) text as the API's UTF-16.
inline std::wstring wide(std::string_view text) {
  const std::u16string utf16 = utf16_from_wtf8(text);
  return std::wstring(utf16.begin(), utf16.end());
}

/// The API's UTF-16 as UTF-8 (WTF-8 where it is not valid).
inline std::string narrow(std::wstring_view text) { return wtf8_from_utf16(std::u16string(text.begin(), text.end())); }

/// The system's description of error `code`, without the final line break.
inline std::string describe_error(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n == 0 ? "error " + std::to_string(code) : narrow(std::wstring_view(buffer, n));
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace live::win32

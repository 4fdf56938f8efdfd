// Windows: the environment is UTF-16, and names compare without case.
#include "system/environment.h"

#include "system/process_backend.h"
#include "system/win32/win32.h"

namespace live {

// Asks twice: the first call, with no buffer, gives the size with its terminating NUL, the second
// the value. Nullopt means that the variable does not exist; one set to nothing comes back as an
// empty string.
std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = win32::wide(name);
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  // The second call returns the length without the NUL, so for "abc" n is 4 and the resize leaves
  // 3.
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), n));
  return win32::narrow(value);
}

// Windows gives files no mode bits to mask.
void fix_file_mode_mask() {}

namespace backend {

std::vector<std::string> parent_environment() {
  std::vector<std::string> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings closed by an empty one, hence the step of
    // length plus one.
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.push_back(win32::narrow(e));
    FreeEnvironmentStringsW(block);
  }
  return entries;
}

bool same_variable(std::string_view a, std::string_view b) {
  const std::wstring x = win32::wide(a);
  const std::wstring y = win32::wide(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace backend
}  // namespace live

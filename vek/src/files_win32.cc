// Windows: vek's files by their UTF-16 names.
#include "files.h"

#include <windows.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

namespace vek {
namespace {

std::string describe(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

// Goes through UTF-8 because path.string() converts to the ANSI code page, which cannot hold every
// name.
std::string shown(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::optional<std::string> read_if_exists(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // The second code means a missing parent directory, which counts as a missing file too.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw Refusal(fmt::format("cannot open {}: {}", shown(path), describe(err)));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      // Taken before CloseHandle, which may overwrite the last error.
      const DWORD err = GetLastError();
      CloseHandle(file);
      throw Refusal(fmt::format("cannot read {}: {}", shown(path), describe(err)));
    }
    // A successful read of zero bytes is the end of the file, so an empty file gives an empty
    // string, not nullopt.
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  CloseHandle(file);
  return bytes;
}

void write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Refusal(fmt::format("cannot create {}: {}", shown(path.parent_path()), ec.message()));

  static std::atomic<unsigned long> count = 0;
  std::filesystem::path temp = path;
  // The process id separates processes and the counter separates calls within one, as in
  // `x.md.tmp-4120-1`. CREATE_NEW fails if the name is taken, so no other file is overwritten.
  temp += fmt::format(".tmp-{}-{}", GetCurrentProcessId(), ++count);
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw Refusal(fmt::format("cannot write {}: {}", shown(path), describe(GetLastError())));
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so each call is capped at 1 GiB; 3 GiB need at least three
    // rounds. Empty input skips the loop and yields an empty file.
    ok = WriteFile(file, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &n, nullptr);
    bytes.remove_prefix(n);
  }
  ok = ok && FlushFileBuffers(file);
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  // The handle shares nothing, so it must be closed before the rename, and it is closed after a
  // failed write too. An earlier error is kept over one from closing.
  if (!CloseHandle(file) && ok) {
    ok = false;
    err = GetLastError();
  }
  if (ok && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    throw Refusal(fmt::format("cannot write {}: {}", shown(path), describe(err)));
  }
}

}  // namespace vek

// Windows: an entry's facts from its attributes, mapped to the POSIX words:
// a reparse point (symbolic link, junction, mount point) is a link and is
// never entered, a read-only file has mode 444 and any other 644, a
// directory 755. A file is read by a handle that does not follow a reparse
// point.
#include "system/win32/files.h"
#include "system/win32/win32.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/files.h"
#include "system/tree_state_backend.h"

namespace live::backend {
namespace {

[[noreturn]] void throw_error(std::string_view what, const std::filesystem::path& path, DWORD err = GetLastError()) {
  throw std::system_error(portable(err), fmt::format("{} {}", what, utf8_of(path)));
}

}  // namespace

std::optional<EntryFacts> entry_facts(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (missing(err)) return std::nullopt;
    throw_error("cannot read", path, err);
  }
  EntryFacts facts;
  const DWORD attributes = data.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    facts.type = EntryType::link;
    facts.mode = 0777;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (!error) facts.target = utf8_of(target);
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    facts.type = EntryType::directory;
    facts.mode = 0755;
  } else {
    facts.type = EntryType::file;
    facts.mode = attributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0644;
    facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  return facts;
}

void read_file_chunks(const std::filesystem::path& path, const EntryFacts& seen,
                      const std::function<void(std::string_view)>& chunk) {
  win32::UniqueHandle file(CreateFileW(long_form(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) throw_error("cannot read", path);
  std::vector<char> buffer(std::size_t{64} << 10);
  std::uint64_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      throw_error("cannot read", path);
    }
    if (n == 0) break;
    total += n;
    // Never more than was seen: a file that grows as it is read could grow
    // without end.
    if (total > seen.size) throw_error("cannot read (it changed while being read)", path, ERROR_FILE_INVALID);
    chunk(std::string_view(buffer.data(), n));
  }
  if (total != seen.size) throw_error("cannot read (it changed while being read)", path, ERROR_FILE_INVALID);
}

}  // namespace live::backend

// Windows: trees removed without following junctions or links, by their
// long names.
#include "system/tree_removal.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "system/win32/files.h"
#include "system/win32/win32.h"

namespace live {
namespace {

using win32::UniqueHandle;

// A file just deleted stays until its last handle closes (an antivirus or
// the tool's last process, killed a moment ago), so its directory can take a
// moment to become empty.
constexpr int kRemoveAttempts = 50;
constexpr std::chrono::milliseconds kRemoveRetry{20};

bool retryable(DWORD err) {
  return err == ERROR_DIR_NOT_EMPTY || err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
}

/// Where `path` leads once every link on the way is followed, or "" when it
/// cannot be told.
std::wstring final_path(const std::wstring& path) {
  UniqueHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return {};
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle.get(), final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < final.size()) {
      final.resize(n);
      return final;
    }
    final.resize(n);
  }
}

/// Whether the entry at `path` leads somewhere other than its own place. On
/// Windows a link opened as a reparse point never does; under Wine a Unix
/// symbolic link looks like the file it points to, and deleting it deletes
/// that file.
bool leads_elsewhere(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  const std::wstring entry = final_path(path);
  const std::wstring parent = final_path(path.substr(0, slash));
  if (entry.empty() || parent.empty()) return false;
  const std::wstring own = parent + path.substr(slash);
  return CompareStringOrdinal(entry.data(), static_cast<int>(entry.size()), own.data(), static_cast<int>(own.size()),
                              TRUE) != CSTR_EQUAL;
}

/// Removes one entry that is not a directory to descend into: a file (made
/// writable first) or a link or junction (the link itself, never its target).
/// One that would reach its target instead is left, and fails the removal.
DWORD remove_entry(const std::wstring& path, DWORD attributes) {
  if (leads_elsewhere(path)) return ERROR_CANT_ACCESS_FILE;
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  for (int attempt = 0;; ++attempt) {
    if (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return ERROR_SUCCESS;
    const DWORD err = GetLastError();
    if (missing(err)) return ERROR_SUCCESS;
    if (!retryable(err) || attempt + 1 == kRemoveAttempts) return err;
    std::this_thread::sleep_for(kRemoveRetry);
  }
}

}  // namespace

std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path, std::optional<RemovalDeadline> until) {
  const std::wstring root = long_form(path);
  const DWORD root_attributes = GetFileAttributesW(root.c_str());
  if (root_attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (missing(err)) return std::nullopt;
    return RemoveFailure{path, portable(err)};
  }
  std::optional<RemoveFailure> first;
  const auto failed = [&](const std::wstring& at, DWORD err) {
    if (!first) {
      // Shown without the "\\?\" prefix, as the user wrote it.
      first = RemoveFailure{std::filesystem::path(at.substr(4)), portable(err)};
    }
  };
  const bool descend = (root_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (root_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !leads_elsewhere(root);
  if (!descend) {
    if (DWORD err = remove_entry(root, root_attributes)) failed(root, err);
    return first;
  }
  // Directories still to empty, deepest last; each is removed once listed
  // and emptied. An explicit stack: a tree may be thousands deep.
  struct Pending {
    std::wstring path;
    DWORD attributes;
    bool listed;
  };
  std::vector<Pending> stack{{root, root_attributes, false}};
  while (!stack.empty()) {
    if (until && until->passed()) {
      if (!first) first = RemoveFailure{path, make_error_code(RemovalStop::out_of_time)};
      break;
    }
    if (stack.back().listed) {
      const Pending done = stack.back();
      stack.pop_back();
      if (DWORD err = remove_entry(done.path, done.attributes)) failed(done.path, err);
      continue;
    }
    stack.back().listed = true;
    const std::wstring dir = stack.back().path;
    if ((stack.back().attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(dir.c_str(), stack.back().attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      stack.back().attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    }
    WIN32_FIND_DATAW found{};
    HANDLE search =
        FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND) failed(dir, err);
      continue;
    }
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = dir + L"\\" + found.cFileName;
      const DWORD attributes = found.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
          !leads_elsewhere(child)) {
        stack.push_back({child, attributes, false});
      } else if (DWORD err = remove_entry(child, attributes)) {
        failed(child, err);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return first;
}

}  // namespace live

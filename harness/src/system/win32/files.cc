// Windows: files by their UTF-16 names, long ones included (the "\\?\"
// form), and trees removed without following junctions or links.
#include "system/win32/win32.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "system/files.h"
#include "system/home_dir.h"
#include "system/interrupt_cleanup.h"
#include "system/replace_backend.h"
#include "system/tree_removal.h"

namespace live {
namespace {

using win32::UniqueHandle;

/// The portable condition of a Windows error where there is one, so that a
/// message reads as it does on POSIX ("No such file or directory").
std::error_code portable(DWORD err) {
  const std::error_code code(static_cast<int>(err), std::system_category());
  const std::error_condition condition = code.default_error_condition();
  if (condition.category() == std::generic_category()) return {condition.value(), std::generic_category()};
  return code;
}

[[noreturn]] void throw_error(std::string_view what, const std::filesystem::path& path, DWORD err = GetLastError()) {
  throw std::system_error(portable(err), fmt::format("{} {}", what, utf8_of(path)));
}

/// The "\\?\" form of `path`, which no MAX_PATH limit applies to.
std::wstring long_form(const std::filesystem::path& path) {
  std::wstring p = std::filesystem::absolute(path).lexically_normal().wstring();
  for (wchar_t& c : p) c = c == L'/' ? L'\\' : c;
  if (p.starts_with(L"\\\\?\\")) return p;
  if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + p.substr(2);
  return L"\\\\?\\" + p;
}

void write_all(HANDLE file, std::string_view bytes, const std::filesystem::path& path,
               std::optional<std::chrono::steady_clock::time_point> until, std::size_t* written) {
  // Chunks, so that a deadline is seen between them.
  constexpr std::size_t kChunk = 1 << 20;
  while (!bytes.empty()) {
    if (until && std::chrono::steady_clock::now() >= *until) return;
    DWORD n = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kChunk)), &n, nullptr)) {
      throw_error("cannot write", path);
    }
    bytes.remove_prefix(n);
    if (written != nullptr) *written += n;
  }
}

UniqueHandle create(const std::filesystem::path& path, DWORD disposition) {
  return UniqueHandle(CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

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

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win32::wide(text)); }

std::string utf8_of(const std::filesystem::path& path) { return win32::narrow(path.native()); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueHandle file = create(path, CREATE_ALWAYS);
  if (!file.valid()) throw_error("cannot create", path);
  write_all(file.get(), bytes, path, std::nullopt, nullptr);
  if (!CloseHandle(file.release())) throw_error("cannot write", path);
}

bool create_new_file(const std::filesystem::path& path) {
  UniqueHandle file = create(path, CREATE_NEW);
  if (!file.valid() && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) return false;
  if (!file.valid()) throw_error("cannot create", path);
  if (!CloseHandle(file.release())) throw_error("cannot write", path);
  return true;
}

namespace backend {

TrackedFile write_beside(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned long> count = 0;
  std::filesystem::path name = path;
  name += fmt::format(".tmp-{}-{}", GetCurrentProcessId(), ++count);
  UniqueHandle file;
  TrackedFile temp;
  {
    // Registered as it is made: an interruption must not leave it beside the file.
    auto held = cleanup_lock();
    file = create(name, CREATE_NEW);
    if (!file.valid()) throw_error("cannot create a temporary file for", path);
    temp = {name, track_cleanup([name](LastRemovals&) { DeleteFileW(long_form(name).c_str()); }, held)};
  }
  try {
    write_all(file.get(), bytes, name, std::nullopt, nullptr);
    if (!CloseHandle(file.release())) throw_error("cannot write", name);
  } catch (...) {
    file.reset();
    DeleteFileW(long_form(name).c_str());
    untrack_cleanup(temp.cleanup);
    throw;
  }
  return temp;
}

std::optional<TrackedFile> keep_second_name(const std::filesystem::path& path, const std::filesystem::path& second) {
  auto held = cleanup_lock();
  if (!CreateHardLinkW(long_form(second).c_str(), long_form(path).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw_error("cannot replace", path, err);
  }
  return TrackedFile{second, track_cleanup([second](LastRemovals&) { DeleteFileW(long_form(second).c_str()); }, held)};
}

std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return portable(GetLastError());
}

void remove_quietly(const std::filesystem::path& path) { DeleteFileW(long_form(path).c_str()); }

}  // namespace backend

ScratchFile::ScratchFile(std::string_view stem, std::string_view extension) {
  static std::atomic<unsigned long> count = 0;
  const std::filesystem::path root = temp_root();
  // Registered as it is made: an interruption must not leave it.
  auto held = cleanup_lock();
  for (;;) {
    const std::filesystem::path name =
        root / path_from_utf8(fmt::format("{}-{}-{}{}", stem, GetCurrentProcessId(), ++count, extension));
    UniqueHandle file = create(name, CREATE_NEW);
    if (!file.valid() && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (!file.valid()) throw_error("cannot create a temporary file in", root);
    path_ = named_ = name;
    cleanup_ = track_cleanup([name](LastRemovals&) { DeleteFileW(long_form(name).c_str()); }, held);
    return;
  }
}

ScratchFile::~ScratchFile() {
  DeleteFileW(long_form(named_).c_str());
  untrack_cleanup(cleanup_);
}

std::string ScratchFile::read() const { return read_file(path_); }

std::vector<std::size_t> save_new_files(const std::filesystem::path& base, const std::filesystem::path& below,
                                        std::span<const NewFile> files, std::chrono::steady_clock::time_point until) {
  // `base` is the user's to name; below it, and the directory saved in, no link or junction.
  const auto refuse_link = [](const std::filesystem::path& dir) {
    const DWORD attributes = GetFileAttributesW(long_form(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw_error("cannot open", dir);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      throw std::system_error(static_cast<int>(ERROR_ACCESS_DENIED), std::system_category(),
                              fmt::format("refusing {}: it is a symbolic link or junction", utf8_of(dir)));
    }
  };
  std::filesystem::path dir = base;
  if (below.empty()) refuse_link(dir);
  for (const std::filesystem::path& part : below) {
    dir /= part;
    if (!CreateDirectoryW(long_form(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw_error("cannot create", dir);
    }
    refuse_link(dir);
  }
  std::vector<std::size_t> saved;
  for (const NewFile& file : files) {
    const std::filesystem::path path = dir / path_from_utf8(file.name);
    // Whatever had the name goes first; a link goes without its target.
    if (!DeleteFileW(long_form(path).c_str()) && !missing(GetLastError())) throw_error("cannot replace", path);
    UniqueHandle handle = create(path, CREATE_NEW);
    if (!handle.valid()) throw_error("cannot create", path);
    std::size_t written = 0;
    write_all(handle.get(), file.bytes, path, until, &written);
    if (!CloseHandle(handle.release())) throw_error("cannot write", path);
    saved.push_back(written);
  }
  return saved;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueHandle file(CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_error("cannot open", path);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) throw_error("cannot read", path);
    if (n == 0) return bytes;
    bytes.append(buffer, n);
  }
}

std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path,
                                         std::optional<std::chrono::steady_clock::time_point> until) {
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
    if (until && std::chrono::steady_clock::now() >= *until) {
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
    HANDLE search = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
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

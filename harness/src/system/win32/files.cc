// Windows: files by their UTF-16 names, long ones included (the "\\?\"
// form), written beside and put in place whole.
#include "system/win32/files.h"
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

namespace live {

/// The portable condition of a Windows error where there is one, so that a
/// message reads as it does on POSIX ("No such file or directory").
std::error_code portable(DWORD err) {
  // ERROR_FILE_NOT_FOUND, for example, becomes the generic ENOENT. An error without a generic
  // counterpart keeps its Windows number and message.
  const std::error_code code(static_cast<int>(err), std::system_category());
  const std::error_condition condition = code.default_error_condition();
  if (condition.category() == std::generic_category()) return {condition.value(), std::generic_category()};
  return code;
}

/// The "\\?\" form of `path`, which no MAX_PATH limit applies to.
std::wstring long_form(const std::filesystem::path& path) {
  // Windows takes what follows the prefix literally, so the path has to be absolute, free of "."
  // and "..", and written with backslashes beforehand: "C:/a/../b" becomes "\\?\C:\b".
  std::wstring p = std::filesystem::absolute(path).lexically_normal().wstring();
  for (wchar_t& c : p) c = c == L'/' ? L'\\' : c;
  // This test comes before the next one, because a prefixed path also starts with two backslashes.
  if (p.starts_with(L"\\\\?\\")) return p;
  // A network path loses its own two backslashes: "\\server\share" becomes "\\?\UNC\server\share".
  if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + p.substr(2);
  return L"\\\\?\\" + p;
}

bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

namespace {

using win32::UniqueHandle;

// The default `err` is read at the call, so call this straight after the failing function, or save
// the error first and pass it.
[[noreturn]] void throw_error(std::string_view what, const std::filesystem::path& path, DWORD err = GetLastError()) {
  throw std::system_error(portable(err), fmt::format("{} {}", what, utf8_of(path)));
}

// Reaching `until` is not an error: the function returns normally with part of the bytes written,
// and only `written`, when given, tells how many. Without `until` it returns once everything is
// written, or throws.
void write_all(HANDLE file, std::string_view bytes, const std::filesystem::path& path,
               std::optional<std::chrono::steady_clock::time_point> until, std::size_t* written) {
  // Chunks, so that a deadline is seen between them.
  constexpr std::size_t kChunk = 1 << 20;
  while (!bytes.empty()) {
    // Checked before each chunk of at most 1 MiB: 2.5 MiB takes three full writes and two chances
    // to stop between them, while a deadline already past writes nothing.
    if (until && std::chrono::steady_clock::now() >= *until) return;
    DWORD n = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kChunk)), &n, nullptr)) {
      throw_error("cannot write", path);
    }
    bytes.remove_prefix(n);
    if (written != nullptr) *written += n;
  }
}

// Shares nothing: until the handle is closed, nobody else can open or delete the file. Failure
// gives an invalid handle, and callers read GetLastError() to tell why.
UniqueHandle create(const std::filesystem::path& path, DWORD disposition) {
  return UniqueHandle(CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win32::wide(text)); }

std::string utf8_of(const std::filesystem::path& path) { return win32::narrow(path.native()); }

// Writes in place: an existing file is emptied first, so a failure midway leaves it incomplete.
// write_beside leaves the file at `path` alone.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueHandle file = create(path, CREATE_ALWAYS);
  if (!file.valid()) throw_error("cannot create", path);
  write_all(file.get(), bytes, path, std::nullopt, nullptr);
  // release() gives up ownership, so the handle is closed once, here, where a failure can still be
  // reported.
  if (!CloseHandle(file.release())) throw_error("cannot write", path);
}

// CREATE_NEW tests and creates in one step, so of several callers racing for one name a single one
// gets true. Failures other than an existing file throw.
bool create_new_file(const std::filesystem::path& path) {
  UniqueHandle file = create(path, CREATE_NEW);
  if (!file.valid() && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) return false;
  if (!file.valid()) throw_error("cannot create", path);
  if (!CloseHandle(file.release())) throw_error("cannot write", path);
  return true;
}

namespace backend {

// The temporary name is `path` plus process id and counter, such as "a.txt.tmp-4120-1", which
// keeps processes and threads apart. It stays in the same directory, so that move_over need not
// cross volumes. On success the file is still registered for clean-up, and the caller gets the key
// to that in the result.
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
    // The handle shares no deletion, so it has to be closed before DeleteFileW can work. The
    // clean-up is forgotten last, so that an interruption before then still removes the file.
    file.reset();
    DeleteFileW(long_form(name).c_str());
    untrack_cleanup(temp.cleanup);
    throw;
  }
  return temp;
}

// Makes a hard link, so the present contents stay reachable as `second` after `path` is replaced.
// Nullopt means there was nothing at `path` to keep; other failures throw. The lock covers both
// linking and registering.
std::optional<TrackedFile> keep_second_name(const std::filesystem::path& path, const std::filesystem::path& second) {
  auto held = cleanup_lock();
  if (!CreateHardLinkW(long_form(second).c_str(), long_form(path).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw_error("cannot replace", path, err);
  }
  return TrackedFile{second, track_cleanup([second](LastRemovals&) { DeleteFileW(long_form(second).c_str()); }, held)};
}

// Reports failure by its return value instead of throwing; an empty code means that `from` has
// taken the place of `to`.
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
  // A name already taken, perhaps left by an earlier process with the same id, only moves the
  // counter on; any other failure throws. The new file is closed on return and stays empty until
  // someone writes to it.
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
  // Deleted before it is untracked, so there is no moment when an interruption would leave it
  // behind.
  DeleteFileW(long_form(named_).c_str());
  untrack_cleanup(cleanup_);
}

std::string ScratchFile::read() const { return read_file(path_); }

// Returns the bytes written for each file, in the order of `files`. A count below the file's size
// means that `until` cut it short. The loop still goes on: files after the deadline replace what
// was there and are left empty, with a count of 0.
std::vector<std::size_t> save_new_files(const std::filesystem::path& base, const std::filesystem::path& below,
                                        std::span<const NewFile> files, std::chrono::steady_clock::time_point until) {
  // `base` is the user's to name; below it, and the directory saved in, no link or junction.
  const auto refuse_link = [](const std::filesystem::path& dir) {
    // The attributes are those of the link itself, not of its target, which is what lets the
    // reparse point show.
    const DWORD attributes = GetFileAttributesW(long_form(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw_error("cannot open", dir);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      throw std::system_error(static_cast<int>(ERROR_ACCESS_DENIED), std::system_category(),
                              fmt::format("refusing {}: it is a symbolic link or junction", utf8_of(dir)));
    }
  };
  std::filesystem::path dir = base;
  // With `below` empty, `base` is itself the directory saved in, so it is checked here; otherwise
  // only the parts under it are.
  if (below.empty()) refuse_link(dir);
  for (const std::filesystem::path& part : below) {
    dir /= part;
    // One level at a time, each checked before the next is made, so that nothing is created
    // through a link. A directory already there is accepted.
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
    // CREATE_NEW fails if something has taken the name since the deletion, rather than writing
    // into it.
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
  // Sharing reads and writes lets this open a file that another handle is still writing, provided
  // that handle shares reading.
  UniqueHandle file(CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_error("cannot open", path);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) throw_error("cannot read", path);
    // A successful read of zero bytes is the end of the file; shorter reads before it are simply
    // appended.
    if (n == 0) return bytes;
    bytes.append(buffer, n);
  }
}

}  // namespace live

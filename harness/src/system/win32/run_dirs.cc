// Windows: the saved-output base is per user under the user's own temporary
// directory; a run directory is in use while its lock file is held open
// without sharing.
#include "system/win32/win32.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/files.h"
#include "system/run_dirs.h"
#include "system/tree_removal.h"

namespace live {
namespace {

using win32::UniqueHandle;

constexpr const wchar_t* kLock = L".lock";

/// The user's name, reduced to what is safe in a file name.
std::string user_tag() {
  wchar_t name[256];
  DWORD size = 256;
  std::string tag = GetUserNameW(name, &size) ? win32::narrow(name) : "user";
  for (char& c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) c = '_';
  }
  return tag;
}

/// The names in the base, as UTF-8.
std::vector<std::string> names_in(const std::filesystem::path& base) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error))
    names.push_back(utf8_of(entry.path().filename()));
  return names;
}

UniqueHandle open_lock(const std::filesystem::path& run, DWORD disposition) {
  return UniqueHandle(CreateFileW((run / kLock).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

OutputRunDir make_output_run_dir(const std::filesystem::path& tmp, const TempNames& names, std::string_view single_case,
                                 std::chrono::steady_clock::time_point until) {
  const std::filesystem::path base = tmp / names.output_base(user_tag());
  if (!CreateDirectoryW(base.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot create " + utf8_of(base));
  }
  const DWORD attributes = GetFileAttributesW(base.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw std::system_error(static_cast<int>(ERROR_ACCESS_DENIED), std::system_category(),
                            fmt::format("refusing {} for saved output: it is not a directory of its own",
                                        utf8_of(base)));
  }
  // Taking a number and pruning old runs happen under this user's mutex, so
  // that no suite prunes a run directory another has made but not yet
  // locked. One that holds it for seconds has hung: this one goes on without.
  const UniqueHandle mutex(CreateMutexW(nullptr, FALSE,
                                        win32::wide("Local\\" + names.output_base(user_tag())).c_str()));
  const DWORD taken = mutex.valid() ? WaitForSingleObject(mutex.get(), 5000) : WAIT_FAILED;
  struct Release {
    HANDLE mutex;
    bool owned;
    ~Release() {
      if (owned) ReleaseMutex(mutex);
    }
  } release{mutex.get(), taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED};
  const auto in_use = [](const std::filesystem::path& run) {
    // Held by a suite still running: the lock cannot be opened.
    return !open_lock(run, OPEN_EXISTING).valid() && GetLastError() == ERROR_SHARING_VIOLATION;
  };
  const RunDirNames names_made(names_in(base), single_case);
  std::string name;
  for (unsigned long attempt = 0; name.empty(); ++attempt) {
    name = names_made.candidate(attempt);
    if (CreateDirectoryW((base / path_from_utf8(name)).c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot create " + utf8_of(base / path_from_utf8(name)));
    }
    name.clear();
  }
  const std::filesystem::path run = base / path_from_utf8(name);
  // Held, and so in use, for as long as the caller keeps the hold.
  auto held = std::make_shared<UniqueHandle>(open_lock(run, CREATE_NEW));

  // Bounded, as the mutex stays held meanwhile: every other suite that saves
  // output waits for it.
  std::vector<std::string> old = names_made.earlier_of_case();
  for (std::string& prune : names_made.runs_to_prune(name)) old.push_back(std::move(prune));
  for (const std::string& prune : old) {
    if (std::chrono::steady_clock::now() >= until) break;
    if (!in_use(base / path_from_utf8(prune))) remove_tree(base / path_from_utf8(prune), until);
  }
  return {run, std::move(held)};
}

}  // namespace live

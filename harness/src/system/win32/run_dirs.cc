// Windows: the saved-output base is per user under the user's own temporary
// directory; a run directory is in use while its lock file is held open
// without sharing.
#include "system/win32/win32.h"

#include <algorithm>
#include <charconv>
#include <chrono>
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

constexpr std::wstring_view kRunPrefix = L"run-";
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

std::vector<unsigned long> run_numbers(const std::filesystem::path& base) {
  std::vector<unsigned long> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::wstring name = entry.path().filename().wstring();
    if (!name.starts_with(kRunPrefix)) continue;
    const std::string digits = win32::narrow(std::wstring_view(name).substr(kRunPrefix.size()));
    unsigned long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) numbers.push_back(n);
  }
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

UniqueHandle open_lock(const std::filesystem::path& run, DWORD disposition) {
  return UniqueHandle(CreateFileW((run / kLock).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

std::filesystem::path make_output_run_dir(const std::filesystem::path& tmp, std::string_view single_case,
                                          std::chrono::steady_clock::time_point until) {
  const std::filesystem::path base = tmp / fmt::format("vek-live-output-{}", user_tag());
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
  const UniqueHandle mutex(CreateMutexW(nullptr, FALSE, win32::wide("Local\\vek-live-output-" + user_tag()).c_str()));
  const DWORD taken = mutex.valid() ? WaitForSingleObject(mutex.get(), 5000) : WAIT_FAILED;
  struct Release {
    HANDLE mutex;
    bool owned;
    ~Release() {
      if (owned) ReleaseMutex(mutex);
    }
  } release{mutex.get(), taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED};
  std::vector<unsigned long> numbers = run_numbers(base);
  std::filesystem::path run;
  if (!single_case.empty()) {
    run = base / fmt::format("case-{}", single_case);
    // Held by a suite still running: the lock cannot be opened.
    const bool in_use = !open_lock(run, OPEN_EXISTING).valid() && GetLastError() == ERROR_SHARING_VIOLATION;
    if (!in_use) remove_tree(run, until);
    // What cannot be removed in time stays; the run then gets a number.
    if (in_use || !CreateDirectoryW(run.c_str(), nullptr)) run.clear();
  }
  for (unsigned long n = numbers.empty() ? 1 : numbers.front() + 1; run.empty(); ++n) {
    run = base / fmt::format("run-{}", n);
    if (CreateDirectoryW(run.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot create " + utf8_of(run));
    }
    run.clear();
  }
  // Held, and so in use, for as long as this process lives.
  static UniqueHandle held;
  held = open_lock(run, CREATE_NEW);

  // Bounded, as the mutex stays held meanwhile: every other suite that saves
  // output waits for it.
  numbers = run_numbers(base);
  for (std::size_t i = kKeptOutputRuns; i < numbers.size() && std::chrono::steady_clock::now() < until; ++i) {
    const std::filesystem::path old = base / fmt::format("run-{}", numbers[i]);
    // Held by a suite still running: the lock cannot be opened.
    if (!open_lock(old, OPEN_EXISTING).valid() && GetLastError() == ERROR_SHARING_VIOLATION) continue;
    remove_tree(old, until);
  }
  return run;
}

}  // namespace live

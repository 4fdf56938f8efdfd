// Windows: the saved-output base is per user under the user's own temporary
// directory; a run directory is in use while its lock file is held open
// without sharing.
#include "system/win32/win32.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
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

/// The number after `stem` in `name` ("run-12" after "run-"), when that is all there is.
std::optional<unsigned long> number_after(std::wstring_view name, std::wstring_view stem) {
  if (!name.starts_with(stem) || name.size() == stem.size()) return std::nullopt;
  const std::string digits = win32::narrow(name.substr(stem.size()));
  unsigned long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::vector<unsigned long> run_numbers(const std::filesystem::path& base) {
  std::vector<unsigned long> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    if (const auto n = number_after(entry.path().filename().wstring(), kRunPrefix)) numbers.push_back(*n);
  }
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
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
  std::filesystem::path run;
  // This case's directories of earlier runs, to prune once this run's is made.
  std::vector<std::filesystem::path> earlier;
  if (!single_case.empty()) {
    const std::wstring stem = win32::wide(fmt::format("case-{}.", single_case));
    unsigned long newest = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
      const std::wstring name = entry.path().filename().wstring();
      const std::optional<unsigned long> n = number_after(name, stem);
      // Unnumbered, as older suites named it: an earlier run's too.
      if (n || name == std::wstring_view(stem).substr(0, stem.size() - 1)) earlier.push_back(entry.path());
      if (n) newest = std::max(newest, *n);
    }
    for (unsigned long n = newest + 1; run.empty(); ++n) {
      run = base / (stem + std::to_wstring(n));
      if (CreateDirectoryW(run.c_str(), nullptr)) break;
      if (GetLastError() != ERROR_ALREADY_EXISTS) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot create " + utf8_of(run));
      }
      run.clear();
    }
  }
  std::vector<unsigned long> numbers = run_numbers(base);
  for (unsigned long n = numbers.empty() ? 1 : numbers.front() + 1; run.empty(); ++n) {
    run = base / fmt::format("run-{}", n);
    if (CreateDirectoryW(run.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot create " + utf8_of(run));
    }
    run.clear();
  }
  // Held, and so in use, for as long as the caller keeps the hold.
  auto held = std::make_shared<UniqueHandle>(open_lock(run, CREATE_NEW));
  for (const std::filesystem::path& old : earlier) {
    if (std::chrono::steady_clock::now() >= until) break;
    if (!in_use(old)) remove_tree(old, until);
  }

  // Bounded, as the mutex stays held meanwhile: every other suite that saves
  // output waits for it.
  numbers = run_numbers(base);
  for (std::size_t i = kKeptOutputRuns; i < numbers.size() && std::chrono::steady_clock::now() < until; ++i) {
    const std::filesystem::path old = base / fmt::format("run-{}", numbers[i]);
    if (!in_use(old)) remove_tree(old, until);
  }
  return {run, std::move(held)};
}

}  // namespace live

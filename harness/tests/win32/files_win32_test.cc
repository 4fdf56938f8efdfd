// Removing a home on Windows never reaches what a link in it points at:
// neither a Windows symbolic link nor, under Wine, a Unix one, which Wine
// shows as the file it points to.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "system/files.h"
#include "system/tree_removal.h"

namespace {

namespace fs = std::filesystem;

using UnixName = char*(__cdecl*)(const wchar_t*);

/// Wine's name for a Windows path, or "" when this is not Wine.
std::string unix_name(const fs::path& path) {
  const auto get = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (get == nullptr) return {};
  char* name = get(path.wstring().c_str());
  if (name == nullptr) return {};
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

/// Starts Unix program `program` under Wine, then waits until `done` holds
/// (Wine gives no handle to wait on such a program). False when it cannot
/// be started or `done` does not hold within 10 s.
template <typename Done>
bool run_unix(const std::wstring& program, const std::wstring& args, Done done) {
  std::wstring line = L"\"" + program + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    Sleep(10);
  }
  return false;
}

enum class Link { none, windows, unix };

/// Makes `link` point at `target`: under Wine a Unix symbolic link, the kind
/// a tool's Unix child could make there; on Windows a Windows one, where
/// one may be made.
Link make_link(const fs::path& target, const fs::path& link, bool directory) {
  const std::string unix_target = unix_name(target);
  const std::string unix_link = unix_name(link);
  if (!unix_target.empty() && !unix_link.empty()) {
    const auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };  // ASCII here
    const auto made = [&] { return GetFileAttributesW(link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES; };
    return run_unix(L"Z:\\bin\\ln", L"-s \"" + wide(unix_target) + L"\" \"" + wide(unix_link) + L"\"", made)
               ? Link::unix
               : Link::none;
  }
  const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags) ? Link::windows : Link::none;
}

TEST(Win32Files, RemovingATreeNeverReachesWhatALinkPointsAt) {
  const fs::path scratch = fs::temp_directory_path() / ("links-" + std::to_string(GetCurrentProcessId()));
  const fs::path outside = scratch / "outside";
  const fs::path tree = scratch / "tree";
  // Whatever happens below: Unix links go by rm, which never follows them.
  struct RemoveScratch {
    fs::path scratch;
    ~RemoveScratch() {
      if (const std::string unix_scratch = unix_name(scratch); !unix_scratch.empty()) {
        const auto gone = [&] { return GetFileAttributesW(scratch.wstring().c_str()) == INVALID_FILE_ATTRIBUTES; };
        run_unix(L"Z:\\bin\\rm", L"-rf \"" + std::wstring(unix_scratch.begin(), unix_scratch.end()) + L"\"", gone);
      } else {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
      }
    }
  } remove_scratch{scratch};
  fs::create_directories(outside / "dir");
  fs::create_directories(tree / "inner");
  live::write_file(outside / "precious", "precious\n");
  live::write_file(outside / "dir" / "precious", "precious\n");
  const Link file_link = make_link(outside / "precious", tree / "file-link", false);
  const Link dir_link = make_link(outside / "dir", tree / "inner" / "dir-link", true);
  if (file_link == Link::none || dir_link == Link::none) GTEST_SKIP() << "no link could be made here";
  const std::optional<live::RemoveFailure> failure = live::remove_tree(tree);
  EXPECT_EQ(live::read_file(outside / "precious"), "precious\n");
  EXPECT_EQ(live::read_file(outside / "dir" / "precious"), "precious\n");
  if (file_link == Link::windows && dir_link == Link::windows) {
    EXPECT_FALSE(failure) << failure->path << ": " << failure->error.message();
    EXPECT_FALSE(fs::exists(tree));
  } else {
    // Wine's Unix links cannot be removed without reaching their targets:
    // the removal leaves them, and says so.
    EXPECT_TRUE(failure);
  }
}

}  // namespace

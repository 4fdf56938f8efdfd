/*
 * Meets the system interface with Win32 calls, in their wide-character forms where text is
 * involved, and hands arguments on as UTF-8. The wait and the console handler share one event: the
 * handler runs on a thread of its own and sets it, which wakes the waiting thread. The event
 * therefore has to exist before the handler is registered.
 */
#include "system.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>

namespace vek {
namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminating NUL, so 1 means an empty text and 0 a failed conversion;
  // both give an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

HANDLE asked_to_end = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(asked_to_end);
  // TRUE keeps the default handler, which would end the process, from running.
  return TRUE;
}

}  // namespace

std::vector<std::string> prepare_process(int, char**) {
  // Bytes as they are: the golden files hold "\n", never "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(utf8(wide[i]));
    LocalFree(wide);
  }
  return args;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

bool process_alive(long long pid) {
  // A DWORD has 32 bits: without the upper bound, 4294967297 would be cast to 1 and a different
  // process tested.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to open
  // A process object can outlast its process while handles to it are open, so opening it is not
  // proof enough. It is signalled once the process ends, so a zero wait times out only while it
  // runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

void wait_or_until_asked_to_end(long long seconds) {
  asked_to_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // A day at a time, so that no period, however long, overflows a DWORD.
  for (long long remaining = seconds; remaining > 0;) {
    const long long chunk = std::min<long long>(remaining, 86400);
    if (WaitForSingleObject(asked_to_end, static_cast<DWORD>(chunk * 1000)) == WAIT_OBJECT_0) return;
    remaining -= chunk;
  }
}

}  // namespace vek

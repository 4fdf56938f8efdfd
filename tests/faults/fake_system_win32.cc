#include "fake_system.h"

#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace fake {

namespace {

std::wstring wide(const std::string& text) {
  // UTF-16 never needs more units than UTF-8 has bytes, so this size is enough. The resize below
  // trims the rest: a two-byte letter becomes one unit.
  std::wstring result(text.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                                    static_cast<int>(result.size()));
  result.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return result;
}

/// `standard` made inheritable, or the null device when it is not kept; a
/// stream not kept is not inherited at all, as after a redirection on POSIX.
HANDLE stream_for_child(DWORD standard, bool keep, HANDLE null_device) {
  HANDLE handle = GetStdHandle(standard);
  // The child inherits every inheritable handle, so a stream that is not kept must lose the flag,
  // or the child would still hold the pipe open.
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, keep ? HANDLE_FLAG_INHERIT : 0);
  return keep ? handle : null_device;
}

DWORD start_error = 0;

}  // namespace

unsigned long start_sleeper(const std::string& argv0, bool keep_out, bool keep_err, const std::string& role) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device;
  startup.hStdOutput = stream_for_child(STD_OUTPUT_HANDLE, keep_out, null_device);
  startup.hStdError = stream_for_child(STD_ERROR_HANDLE, keep_err, null_device);
  std::wstring line = L"\"" + wide(argv0) + L"\" live " + wide(role);
  PROCESS_INFORMATION info{};
  // Wine now and then fails a start on a busy machine, and the same start
  // succeeds when tried again: a row whose child did not start tests nothing.
  BOOL started = FALSE;
  for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    if (!started) start_error = GetLastError();
    if (!started && attempt < 3) Sleep(50 * attempt);
  }
  CloseHandle(null_device);
  if (!started) return 0;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

std::string why_not_started() { return "error " + std::to_string(start_error); }

void crash() {
  RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::_Exit(3);
}

void end_abruptly() {
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
  std::_Exit(3);
}

bool make_deep_tree(const std::string& home, const std::string& name, int depth) {
  std::wstring dir = L"\\\\?\\" + wide(home);
  // Behind the "\\?\" prefix Windows no longer turns "/" into "\", so it is done here.
  for (wchar_t& c : dir) {
    if (c == L'/') c = L'\\';
  }
  for (int i = 0; i < depth; ++i) {
    dir += L"\\" + wide(name);
    if (!CreateDirectoryW(dir.c_str(), nullptr)) return false;
  }
  const std::wstring file = dir + L"\\read-only";
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  return handle != INVALID_HANDLE_VALUE && CloseHandle(handle);
}

void ignore_interrupts() {
  // Returning TRUE marks the event as handled, so the default handler, which ends the process, is
  // not reached.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
}

void use_binary_streams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

unsigned long current_pid() { return GetCurrentProcessId(); }

unsigned long parent_pid() {
  unsigned long parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

std::time_t utc_time(std::tm* tm) { return ::_mkgmtime(tm); }

}  // namespace fake

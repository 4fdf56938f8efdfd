// Windows: Ctrl-C, Ctrl-Break and the console's closing end every run's
// job, remove the homes and end the suite as an interrupted console program
// ends (STATUS_CONTROL_C_EXIT).
#include "win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "console.h"
#include "live/interrupt.h"
#include "live/process.h"

namespace live {
namespace {

constexpr UINT kInterruptedExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// A second event this soon after the first is the same request (a console
// sends Ctrl-Break and then its closing), not an impatient second Ctrl-C.
constexpr std::chrono::milliseconds kSameRequest{1000};

std::atomic<std::chrono::steady_clock::rep> first_event{0};

[[noreturn]] void end_now() {
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kInterruptedExitCode);
  std::abort();
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_SHUTDOWN_EVENT && event != CTRL_LOGOFF_EVENT) {
    return FALSE;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::chrono::steady_clock::rep none = 0;
  if (!first_event.compare_exchange_strong(none, now)) {
    // Already cleaning up: a later request ends the suite at once.
    if (std::chrono::steady_clock::duration(now - none) >= kSameRequest) end_now();
    Sleep(INFINITE);
  }
  clean_up_for_exit([](const std::vector<RunIdentity>& runs) {
    for (const RunIdentity& run : runs) {
      if (run.job != nullptr) TerminateJobObject(run.job, kInterruptedExitCode);
    }
    // A process ends some time after it is terminated, and until then its
    // open files and working directory keep its home from being removed.
    const auto until = std::chrono::steady_clock::now() + kKillBound;
    for (const RunIdentity& run : runs) {
      while (run.job != nullptr && win32::active_processes(run.job) > 0 && std::chrono::steady_clock::now() < until) {
        Sleep(10);
      }
    }
  });
  end_now();
}

}  // namespace

void use_binary_streams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool stdout_is_terminal() { return ::_isatty(::_fileno(stdout)) != 0; }

std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = win32::wide(name);
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), n));
  return win32::narrow(value);
}

void watch_interrupts() {
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot watch for Ctrl-C");
  }
}

}  // namespace live

// Windows: Ctrl-C, Ctrl-Break and the console's closing end every run's
// job, remove the homes and end the suite as an interrupted console program
// ends (STATUS_CONTROL_C_EXIT).
#include "system/console.h"

#include "system/win32/win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "system/interrupt_cleanup.h"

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
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT && event != CTRL_SHUTDOWN_EVENT &&
      event != CTRL_LOGOFF_EVENT) {
    return FALSE;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::chrono::steady_clock::rep none = 0;
  if (!first_event.compare_exchange_strong(none, now)) {
    // Already cleaning up: a later request ends the suite at once.
    if (std::chrono::steady_clock::duration(now - none) >= kSameRequest) end_now();
    Sleep(INFINITE);
  }
  clean_up_for_exit();
  end_now();
}

}  // namespace

void use_binary_streams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool stdout_is_terminal() { return ::_isatty(::_fileno(stdout)) != 0; }

void await_interruption() {
  if (first_event != 0) Sleep(INFINITE);  // the handler ends the process
}

void watch_interrupts() {
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot watch for Ctrl-C");
  }
}

}  // namespace live

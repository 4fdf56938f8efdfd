// POSIX: one watcher thread takes SIGINT, SIGTERM and SIGHUP for the whole
// process.
#include "system/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "system/interrupt_cleanup.h"
#include "system/posix/host.h"

namespace live {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// A second signal this soon after the first is the same request sent twice
// (coreutils' timeout signals the suite, then its whole process group), not
// an impatient second Ctrl-C.
constexpr std::chrono::milliseconds kSameRequest{1000};

/// After the first signal: a later one ends the process at once, even in the
/// middle of cleaning up.
[[noreturn]] void watch_again(sigset_t set, std::chrono::steady_clock::time_point first) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || std::chrono::steady_clock::now() - first < kSameRequest) continue;
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
}

[[noreturn]] void watch(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::thread(watch_again, set, std::chrono::steady_clock::now()).detach();
  clean_up_for_exit();
  // Ends the process by the signal it was asked to end by.
  for (int s : kSignals) ::signal(s, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::abort();
}

}  // namespace

void use_binary_streams() {}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

void watch_interrupts() {
  host::prepare_for_children();
  const sigset_t set = watched_set();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "cannot block the interrupt signals");
  }
  std::thread(watch, set).detach();
}

}  // namespace live

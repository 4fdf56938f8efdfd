// POSIX: one watcher thread takes every signal that would end the suite
// (SIGINT, SIGTERM, SIGHUP and the others whose default is to end a
// process) for the whole process; SIGPIPE is ignored, so that writing to a
// closed pipe fails instead of ending the suite.
#include "system/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "system/interrupt_cleanup.h"
#include "system/posix/host.h"

namespace live {
namespace {

// Those a process is sent by others. The ones the system raises for what a
// thread itself did (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGXFSZ, ...) stay
// with that thread.
constexpr int kSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

/// Ends the process by `sig`, as it would have ended without a watcher.
[[noreturn]] void end_by(int sig, const sigset_t& set) {
  ::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::abort();
}

// A second signal this soon after the first is the same request sent twice
// (coreutils' timeout signals the suite, then its whole process group), not
// an impatient second Ctrl-C.
constexpr std::chrono::milliseconds kSameRequest{1000};

/// After the first signal: a later one ends the process at once, even in the
/// middle of cleaning up, unless it is the first one again within a second.
[[noreturn]] void watch_again(sigset_t set, int first, std::chrono::steady_clock::time_point when) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == first && std::chrono::steady_clock::now() - when < kSameRequest) continue;
    end_by(sig, set);
  }
}

[[noreturn]] void watch(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::thread(watch_again, set, sig, std::chrono::steady_clock::now()).detach();
  clean_up_for_exit();
  // Ends the process by the signal it was asked to end by.
  end_by(sig, set);
}

/// The suite's controlling terminal, when the suite was in its foreground
/// at the start; -1 otherwise. Set once, before any run.
int foreground_terminal = -1;

void note_terminal() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  if (::tcgetpgrp(tty) == ::getpgrp()) {
    foreground_terminal = tty;
  } else {
    ::close(tty);
  }
}

}  // namespace

namespace host {

void take_back_terminal() {
  if (foreground_terminal < 0 || ::tcgetpgrp(foreground_terminal) == ::getpgrp()) return;
  // From the background, tcsetpgrp() raises SIGTTOU unless it is blocked.
  sigset_t ttou;
  sigset_t old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(foreground_terminal, ::getpgrp());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace host

void use_binary_streams() {}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

void watch_interrupts() {
  host::prepare_for_children();
  // A closed pipe fails the write instead; children start with the default.
  ::signal(SIGPIPE, SIG_IGN);
  note_terminal();
  const sigset_t set = watched_set();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "cannot block the interrupt signals");
  }
  std::thread(watch, set).detach();
}

}  // namespace live

// POSIX: one watcher thread takes every signal that would end the suite
// (SIGINT, SIGTERM, SIGHUP, the limits' SIGXCPU and SIGXFSZ, and the others
// whose default is to end a process) for the whole process; SIGPIPE is
// ignored, so that writing to a closed pipe fails instead of ending the
// suite.
#include "system/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "system/interrupt_cleanup.h"
#include "system/posix/host.h"

namespace live {
namespace {

// Those a process is sent by others, or by the system for the whole process
// (SIGXCPU, past the limit on CPU time). The ones the system raises for a
// fault of the thread itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, ...) stay
// with that thread.
constexpr int kSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT, SIGXCPU};

// Sent by the system to the thread that wrote past the limit on file size,
// where a blocked one would stay pending unseen: a handler there passes it
// on to the watcher.
constexpr int kRaisedInThread = SIGXFSZ;

/// The thread that waits for the signals; set before any handler can run.
pthread_t watcher;

/// Set as a signal that ends the suite comes, before the watcher acts on it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

void pass_to_watcher(int sig) {
  interrupted = true;
  ::pthread_kill(watcher, sig);
}

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  sigaddset(&set, kRaisedInThread);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

/// The system repeats these by itself while the limit stays exceeded (SIGXCPU
/// every second, SIGXFSZ at every write): a repeat is never a new request.
bool repeated_by_system(int sig) { return sig == SIGXCPU || sig == kRaisedInThread; }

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
/// middle of cleaning up, unless it is the first one again within a second,
/// or a limit's signal repeated.
[[noreturn]] void watch_again(sigset_t set, int first, std::chrono::steady_clock::time_point when) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == first && (repeated_by_system(sig) || std::chrono::steady_clock::now() - when < kSameRequest)) continue;
    end_by(sig, set);
  }
}

/// At the hard limit on CPU time (`ulimit -t` sets it) the system ends the
/// process with SIGKILL, which nothing can catch. A SIGXCPU of the suite's
/// own comes a second of CPU time before it (halfway, for a limit of one
/// second), so that the suite ends as interrupted instead, with time to
/// clean up. Children do not inherit the timer.
void warn_before_cpu_limit() {
  constexpr rlim_t kNoNeed = 1'000'000'000;  // seconds: a limit no run reaches
  rlimit limit{};
  if (::getrlimit(RLIMIT_CPU, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max == 0 ||
      limit.rlim_max >= kNoNeed) {
    return;
  }
  const std::chrono::nanoseconds hard = std::chrono::seconds(limit.rlim_max);
  const std::chrono::nanoseconds at = hard - std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), hard / 2);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  timer_t timer{};
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &timer) != 0) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
  when.it_value.tv_nsec = static_cast<long>((at % std::chrono::seconds(1)).count());
  ::timer_settime(timer, TIMER_ABSTIME, &when, nullptr);
}

[[noreturn]] void watch(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  interrupted = true;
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

namespace {

/// Whether no process is left in group `group`.
bool group_ended(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

/// Whether `pid` is a child of this process (waitid() on any other fails).
bool child_of_suite(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

bool foreground_with_suite() {
  if (foreground_terminal < 0) return false;
  const pid_t group = ::tcgetpgrp(foreground_terminal);
  return group > 0 && (group == ::getpgrp() || group_ended(group) || child_of_suite(group));
}

void take_back_terminal(bool held, pid_t run) {
  if (!held || foreground_terminal < 0) return;
  const pid_t group = ::tcgetpgrp(foreground_terminal);
  if (group <= 0 || group == ::getpgrp()) return;
  // A group still alive that is not the run's took it otherwise: the shell
  // that moved the suite to the background, whose foreground it now is.
  if (group != run && !group_ended(group)) return;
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
  backend::prepare_for_children();
  // A closed pipe fails the write instead; children start with the default.
  ::signal(SIGPIPE, SIG_IGN);
  note_terminal();
  const sigset_t set = watched_set();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "cannot block the interrupt signals");
  }
  std::thread waiting(watch, set);
  watcher = waiting.native_handle();
  waiting.detach();
  // Blocked only in the watcher, which was started with it blocked: every
  // other thread takes it in the handler, which passes it on.
  struct sigaction passed {};
  passed.sa_handler = pass_to_watcher;
  sigemptyset(&passed.sa_mask);
  passed.sa_flags = SA_RESTART;
  ::sigaction(kRaisedInThread, &passed, nullptr);
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, kRaisedInThread);
  pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
  warn_before_cpu_limit();
}

void await_interruption() {
  if (!interrupted) return;
  for (;;) ::pause();  // the watcher ends the process
}

}  // namespace live

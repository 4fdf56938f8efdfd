#include "live/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "live/files.h"

namespace live {
namespace {

std::mutex registry_mutex;
std::set<pid_t> groups;
std::set<std::string> homes;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

[[noreturn]] void watch(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // From here on a second signal reaches this thread with the default
  // action and ends the process at once, even in the middle of cleaning up.
  for (int s : kSignals) ::signal(s, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  // The lock is never given back: no child is started and no home created
  // between this clean-up and the end of the process.
  std::unique_lock lock(registry_mutex);
  for (pid_t pgid : groups) ::kill(-pgid, SIGKILL);
  for (const std::string& home : homes) remove_tree(home);
  ::raise(sig);
  // A handler someone else installed could return; the status must still say why.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::abort();
}

}  // namespace

std::unique_lock<std::mutex> cleanup_lock() { return std::unique_lock(registry_mutex); }

void track_group(pid_t pgid, const std::unique_lock<std::mutex>&) { groups.insert(pgid); }

void untrack_group(pid_t pgid) {
  std::lock_guard lock(registry_mutex);
  groups.erase(pgid);
}

void track_home(const std::filesystem::path& home, const std::unique_lock<std::mutex>&) { homes.insert(home.string()); }

void untrack_home(const std::filesystem::path& home) {
  std::lock_guard lock(registry_mutex);
  homes.erase(home.string());
}

void watch_interrupts() {
  const sigset_t set = watched_set();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "cannot block the interrupt signals");
  }
  std::thread(watch, set).detach();
}

}  // namespace live

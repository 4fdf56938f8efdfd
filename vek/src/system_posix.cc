#include "system.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace vek {

std::vector<std::string> prepare_process(int argc, char** argv) { return {argv + std::min(argc, 1), argv + argc}; }

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

bool process_alive(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only asks whether the process exists; EPERM means it does.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void wait_or_until_asked_to_end(long long seconds) {
  // Waiting for the signals themselves lets SIGINT and SIGTERM end the wait
  // as a normal, successful return.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  // A day at a time, so that no period, however long, overflows the clock.
  for (long long remaining = seconds; remaining > 0;) {
    const long long chunk = std::min<long long>(remaining, 86400);
    const auto chunk_end = std::chrono::steady_clock::now() + std::chrono::seconds(chunk);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(chunk_end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                       static_cast<long>(left.count() % 1'000'000'000)};
      int sig = ::sigtimedwait(&stop, nullptr, &timeout);
      if (sig == SIGINT || sig == SIGTERM) return;
    }
    remaining -= chunk;
  }
}

}  // namespace vek

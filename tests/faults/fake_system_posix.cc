/*
 * Does the process work of the fake vek with POSIX calls: starting sleepers, dying by a signal,
 * building a deep tree and ignoring interrupts. A failed start leaves its error number in
 * start_error, which why_not_started turns into text, so the reason must be asked for before
 * another start fails.
 */
#include "fake_system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

extern char** environ;

namespace fake {

namespace {
int start_error = 0;
}  // namespace

unsigned long start_sleeper(const std::string& argv0, bool keep_out, bool keep_err, const std::string& role) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!keep_out) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!keep_err) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("live"), const_cast<char*>(role.c_str()),
                  nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number rather than promising to set errno, hence the copy kept
  // in start_error.
  const int error = posix_spawn(&pid, argv0.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    start_error = error;
    return 0;
  }
  return static_cast<unsigned long>(pid);
}

std::string why_not_started() { return std::strerror(start_error); }

void crash() {
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  ::_exit(139);
}

void end_abruptly() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

// With depth 2 and name "d" this makes home/d/d/read-only. A level that already exists fails the
// call, and levels made before a failure stay.
bool make_deep_tree(const std::string& home, const std::string& name, int depth) {
  std::string dir = home;
  for (int i = 0; i < depth; ++i) {
    dir += "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
  }
  const std::string file = dir + "/read-only";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  return fd >= 0 && ::close(fd) == 0;
}

void ignore_interrupts() {
  // An ignored signal stays ignored across exec, so sleepers started after this call ignore these
  // three as well.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_IGN);
}

void use_binary_streams() {}

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }
unsigned long parent_pid() { return static_cast<unsigned long>(::getppid()); }

std::time_t utc_time(std::tm* tm) { return ::timegm(tm); }

}  // namespace fake

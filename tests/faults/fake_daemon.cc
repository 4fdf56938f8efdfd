// What a misbehaving tool may leave behind, for the robustness table:
//   fake_daemon headless <pids>  a detached process whose main thread has
//                                ended while another thread runs on
//   fake_daemon tracer <pid> <pids>  a detached process that traces <pid>
//   fake_daemon swarm <n> <pids> n processes, each in a session of its own
//   fake_daemon chain <n> <pids> a chain of n processes, each in a session of
//                                its own and the parent of the next
//   fake_daemon respawn <depth> <pids>  a binary tree of that depth, each
//                                process in a session of its own and
//                                starting a new child whenever one ends
//   fake_daemon refusing <call>[=<how>] <program> [args...]  runs the
//                                program with the system call <call> (clone3
//                                or close_range) refused, as container
//                                runtimes' system call filters refuse some:
//                                with ENOSYS, or as <how> says (EINVAL, or
//                                kill: the process that calls it is killed)
// Each notes the pids it leaves in the file <pids>, then the caller goes on.
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* file, pid_t pid) {
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%d\n", static_cast<int>(pid));
    std::fclose(f);
  }
}

/// Forks a detached child that runs `body`; the parent returns once the
/// child has noted itself.
template <class Body>
void detach(const char* pids, Body body) {
  int ready[2];
  if (::pipe(ready) != 0) std::exit(9);
  const pid_t child = ::fork();
  if (child < 0) std::exit(9);
  if (child == 0) {
    ::setsid();
    note(pids, ::getpid());
    ::close(ready[0]);
    ::close(ready[1]);
    body();
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
}

void* sleep_long(void*) {
  ::sleep(300);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "refusing") == 0) {
#if defined(__linux__) && defined(SYS_clone3) && defined(SYS_close_range)
    const char* how = std::strchr(argv[2], '=');
    const std::size_t name_length = how != nullptr ? static_cast<std::size_t>(how - argv[2]) : std::strlen(argv[2]);
    const auto named = [&](const char* call) {
      return std::strlen(call) == name_length && std::strncmp(argv[2], call, name_length) == 0;
    };
    const bool clone3 = named("clone3");
    if (!clone3 && !named("close_range")) return 9;
    unsigned answer = SECCOMP_RET_ERRNO | ENOSYS;
    if (how != nullptr && std::strcmp(how + 1, "EINVAL") == 0) {
      answer = SECCOMP_RET_ERRNO | EINVAL;
    } else if (how != nullptr && std::strcmp(how + 1, "kill") == 0) {
      answer = SECCOMP_RET_KILL_PROCESS;
    } else if (how != nullptr) {
      return 9;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(clone3 ? SYS_clone3 : SYS_close_range), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
      std::perror("fake_daemon: seccomp");
      return 9;
    }
#endif
    ::execv(argv[3], argv + 3);
    std::perror("fake_daemon: exec");
    return 9;
  }
  if (argc == 3 && std::strcmp(argv[1], "headless") == 0) {
    detach(argv[2], [] {
      pthread_t thread;
      ::pthread_create(&thread, nullptr, sleep_long, nullptr);
      ::pthread_exit(nullptr);  // the main thread ends; the process does not
    });
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "tracer") == 0) {
    const pid_t traced = static_cast<pid_t>(std::atoi(argv[2]));
    detach(argv[3], [traced] {
      if (::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) != 0) std::_Exit(1);
      ::sleep(300);
    });
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "swarm") == 0) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) detach(argv[3], [] { ::sleep(300); });
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "chain") == 0) {
    const int n = std::atoi(argv[2]);
    int ready[2];
    if (::pipe(ready) != 0) std::exit(9);
    const pid_t first = ::fork();
    if (first < 0) std::exit(9);
    if (first > 0) {
      // The tool's own process goes on once the last link is there.
      ::close(ready[1]);
      char done = 0;
      return ::read(ready[0], &done, 1) == 1 ? 0 : 9;
    }
    ::close(ready[0]);
    for (int depth = 1;; ++depth) {
      ::setsid();
      note(argv[3], ::getpid());
      if (depth == n) {
        if (::write(ready[1], "x", 1) != 1) std::_Exit(9);
        break;
      }
      const pid_t next = ::fork();
      if (next < 0) std::_Exit(9);
      if (next > 0) break;  // this link stays; its child makes the next
    }
    ::close(ready[1]);
    ::sleep(300);
    std::_Exit(0);
  }
  if (argc == 4 && std::strcmp(argv[1], "respawn") == 0) {
    const int depth = std::atoi(argv[2]);
    const char* pids = argv[3];
    // Each process keeps two children below it, forking anew when one ends.
    const auto grow = [pids, depth](int level, auto& self) -> void {
      ::setsid();
      note(pids, ::getpid());
      const auto start_child = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
          self(level + 1, self);
          std::_Exit(0);
        }
      };
      if (level < depth) {
        start_child();
        start_child();
      }
      for (;;) {
        if (::wait(nullptr) < 0) {
          ::sleep(300);
          std::_Exit(0);
        }
        if (level < depth) start_child();
      }
    };
    const pid_t top = ::fork();
    if (top < 0) std::exit(9);
    if (top == 0) grow(1, grow);
    // Lets the tree grow before the tool ends.
    ::usleep(500000);
    return 0;
  }
  std::fprintf(stderr, "fake_daemon: unknown arguments\n");
  return 2;
}

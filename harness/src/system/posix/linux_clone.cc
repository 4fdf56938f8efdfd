// Linux: a child started directly inside its run's cgroup (clone3 with
// CLONE_INTO_CGROUP), so that the suite never moves between groups. A move
// takes the kernel's lock that every fork on the machine reads, and, for a
// process with several threads, as the suite is, it may wait for an RCU grace
// period first. posix_spawn cannot place a child in a cgroup before glibc
// 2.39 (posix_spawnattr_setcgroup_np), so this does what glibc's posix_spawn
// does: the child shares this process's memory until it execs, on a stack of
// its own, with this thread suspended meanwhile. It does what posix_spawn is
// asked to in process.cc, in raw system calls only (it must not touch what
// the suspended thread owns: no allocation, no locks, no libc state).
// Written for x86-64; elsewhere the suite moves into the group for a spawn.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && __has_include(<linux/sched.h>)
#include <linux/sched.h>
#endif

#include "system/posix/host.h"

namespace live::host {

#if defined(__x86_64__) && defined(CLONE_INTO_CGROUP) && defined(SYS_clone3) && defined(SYS_close_range)

namespace {

// The child needs little: a few system calls, then exec.
constexpr std::size_t kChildStack = 64 * 1024;

/// What the child is given, and where it says how far it got.
struct ChildStart {
  const ChildSetup* setup;
  int error = 0;         ///< set by the child when it fails before its exec
  bool refused = false;  ///< that failure was close_range's
  bool execing = false;  ///< set by the child as it execs
};

/// The kernel's own struct sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// What the child runs is left as written: no sanitizer's bookkeeping, which
// belongs to the suspended parent thread.
#define LIVE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), always_inline)) inline

LIVE_CHILD_CODE long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

[[noreturn]] LIVE_CHILD_CODE void fail(ChildStart* start, long result) {
  start->error = static_cast<int>(-result);
  for (;;) raw(SYS_exit_group, 127);
}

/// The child's whole life: posix_spawn's attributes and file actions of
/// process.cc, in the same order, then exec.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"), noinline)) void child_main(
    ChildStart* start) {
  const ChildSetup& setup = *start->setup;
  // Default dispositions for every signal, and none blocked just before the
  // exec (the parent blocked them all for the clone, so that no handler of
  // its runs here).
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  }
  if (long r = raw(SYS_setpgid, 0, 0); r < 0) fail(start, r);
  if (setup.working_dir != nullptr) {
    if (long r = raw(SYS_chdir, reinterpret_cast<long>(setup.working_dir)); r < 0) fail(start, r);
  }
  for (int target = 0; target < 3; ++target) {
    if (long r = raw(SYS_dup2, setup.stdio[target], target); r < 0) fail(start, r);
  }
  // It cannot fail but by a filter's refusal, whatever errno that gives.
  if (long r = raw(SYS_close_range, 3, ~0U, 0); r < 0) {
    start->refused = true;
    fail(start, r);
  }
  const std::uint64_t none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  start->execing = true;
  const long r = raw(SYS_execve, reinterpret_cast<long>(setup.program), reinterpret_cast<long>(setup.argv),
                     reinterpret_cast<long>(setup.envp));
  start->execing = false;
  fail(start, r);
}

/// clone3 with the child on `args->stack`, entering child_main(start) there;
/// the child's pid, or a negated errno.
long clone_to_child(clone_args* args, ChildStart* start) {
  long result;
  register ChildStart* r12 asm("r12") = start;
  register void (*r13)(ChildStart*) asm("r13") = child_main;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child, on its own stack: nothing of the parent's frames is used.
      "xor %%ebp, %%ebp\n\t"
      "mov %%r12, %%rdi\n\t"
      "and $-16, %%rsp\n\t"
      "call *%%r13\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "a"(SYS_clone3), "D"(args), "S"(sizeof *args), "r"(r12), "r"(r13)
      : "rcx", "r11", "memory");
  return result;
}

/// Starts child_main(start) inside the cgroup open at `cgroup`, this thread
/// suspended until it execs or exits: its pid, or a negated errno.
long start_inside(ChildStart& start, int cgroup) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -ENOMEM;
  clone_args args{};
  args.flags = CLONE_VM | CLONE_VFORK | CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(stack);
  args.stack_size = kChildStack;
  args.cgroup = static_cast<std::uint64_t>(cgroup);
  // No handler of this process may run in the child, which shares its
  // memory: every signal is blocked, the C library's own too (which
  // pthread_sigmask leaves out), as glibc's posix_spawn blocks them.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
  const long result = clone_to_child(&args, &start);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  ::munmap(stack, kChildStack);
  return result;
}

/// Waits for child `pid` to end: its status, or nullopt.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

}  // namespace

bool can_start_inside() {
  // Asked with no arguments, which the kernel refuses (EINVAL): nothing is
  // started. A filter of system calls refuses clone3 with ENOSYS or EPERM
  // (with any other answer this process could start no thread).
  return ::syscall(SYS_clone3, 0, 0) < 0 && errno == EINVAL;
}

SpawnResult spawn_into_cgroup(const ChildSetup& setup, int cgroup, pid_t& pid) {
  ChildStart start{&setup};
  const long result = start_inside(start, cgroup);
  if (result < 0) return {static_cast<int>(-result), false, result == -ENOSYS || result == -EPERM};
  if (start.error != 0 || !start.execing) {
    // Failed before its exec, or ended there: nothing of the tool ran.
    const std::optional<int> status = reap(static_cast<pid_t>(result));
    if (start.error != 0) return {start.error, true, start.refused};
    // Killed for a call a filter refuses, or by another's signal.
    const bool by_filter = status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS;
    return {by_filter ? ENOSYS : ECANCELED, true, by_filter};
  }
  pid = static_cast<pid_t>(result);
  return {0, true};
}

#else

bool can_start_inside() { return false; }

SpawnResult spawn_into_cgroup(const ChildSetup&, int, pid_t&) { return {ENOSYS, false}; }

#endif

}  // namespace live::host

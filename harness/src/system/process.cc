// The rules of a run, the same on every system: the run's mark and
// environment, the order of draining and finishing, and how errors read.
// What a system does to follow them is its backend's (process_backend.h).
#include "system/process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "system/console.h"
#include "system/environment.h"
#include "system/interrupt_cleanup.h"
#include "system/process_backend.h"

namespace live {
namespace {

using backend::Clock;
using backend::Read;
using backend::Stream;

/// What a well-known Windows status code stands for, or null.
const char* status_code_name(int32_t code) {
  struct Named {
    uint32_t code;
    const char* name;
  };
  // The NTSTATUS codes a crashed Windows program exits with.
  static constexpr Named kNames[] = {
      {0x80000003, "breakpoint"},
      {0xC0000005, "access violation"},
      {0xC000001D, "illegal instruction"},
      {0xC0000017, "out of memory"},
      {0xC0000025, "noncontinuable exception"},
      {0xC000008C, "array bounds exceeded"},
      {0xC000008E, "floating-point division by zero"},
      {0xC0000094, "integer division by zero"},
      {0xC0000095, "integer overflow"},
      {0xC0000096, "privileged instruction"},
      {0xC00000FD, "stack overflow"},
      {0xC000013A, "ended by Ctrl-C"},
      {0xC0000135, "a DLL was not found"},
      {0xC0000139, "an entry point was not found"},
      {0xC0000142, "a DLL failed to initialise"},
      {0xC0000374, "heap corruption"},
      {0xC0000409, "stack buffer overrun or fail-fast exit"},
      {0xC0000420, "assertion failure"},
  };
  for (const Named& named : kNames) {
    if (named.code == static_cast<uint32_t>(code)) return named.name;
  }
  return nullptr;
}

/// The mark of the runs this process starts: its own id and a count, below
/// the mark it inherited when it is itself a run of another suite.
std::string next_run_mark() {
  static const std::string base = [] {
    const std::optional<std::string> inherited = environment_value(std::string(backend::kRunMarkVariable).c_str());
    const std::string own = fmt::format("{}", current_process_id());
    return inherited && !inherited->empty() ? fmt::format("{}/{}", *inherited, own) : own;
  }();
  static std::atomic<unsigned long> count = 0;
  return fmt::format("{}.{}", base, ++count);
}

/// The name of an environment entry; "=C:=C:\dir" (a drive's directory on
/// Windows) has one that starts with '='.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=', 1)); }

/// The child's environment: the parent's, with the overrides applied in
/// order, and the run's mark last.
std::vector<std::string> child_environment(const ProcessSpec& spec, const std::string& mark) {
  std::vector<std::string> env = backend::parent_environment();
  const auto set = [&](std::string_view name, const std::optional<std::string>& value) {
    std::erase_if(env, [&](const std::string& entry) { return backend::same_variable(variable_name(entry), name); });
    if (value) env.push_back(fmt::format("{}={}", name, *value));
  };
  for (const auto& [name, value] : spec.env) set(name, value);
  set(backend::kRunMarkVariable, mark);
  return env;
}

/// A started, tracked child and the run it leads, finished exactly once:
/// on success by finish(), otherwise by the destructor, which kills
/// everything first. Whatever finishing throws, the run is no longer
/// tracked once this is gone. No wait after a kill is without a bound.
class Run {
 public:
  explicit Run(std::unique_ptr<backend::StartedChild> child, std::string program)
      : child_(std::move(child)), program_(std::move(program)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    try {
      if (!finished_) {
        child_->kill_all();
        finish(nullptr);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "live: %s\n", e.what());
    }
    if (tracked_) {
      child_->kill_all();
      auto held = cleanup_lock();
      untrack_run(child_.get(), held);
    }
  }

  backend::StartedChild& child() { return *child_; }
  bool exited() const { return exited_.has_value(); }

  /// Whether the child has exited, noting when: the grace starts then.
  bool check_exit(std::chrono::milliseconds grace) {
    if (exited_) return true;
    exited_ = child_->poll_exit();
    if (exited_) grace_end_ = Clock::now() + grace;
    return exited();
  }
  const std::optional<Clock::time_point>& grace_end() const { return grace_end_; }

  /// Kills everything and waits, bounded, for the child's exit.
  void kill_and_await(std::chrono::milliseconds grace) {
    if (!exited_) killed_ = true;
    child_->kill_all();
    if (!exited_) exited_ = child_->await_exit(kKillBound);
    if (exited_) grace_end_ = Clock::now() + grace;
  }

  /// Kills what is left, then everything the run left behind. A child that
  /// has not exited is killed first and given kKillBound; one that still has
  /// not (a process it started may be tracing it) gets another kKillBound
  /// once the leftovers are gone.
  void finish(ProcessResult* result) {
    finished_ = true;
    // Reading stops here on every way out of draining, before the buffers go.
    child_->close(Stream::out);
    child_->close(Stream::err);
    if (!exited_) exited_ = child_->poll_exit();
    if (!exited_) {
      killed_ = true;
      child_->kill_all();
      exited_ = child_->await_exit(kKillBound);
    }
    backend::Leftovers left;
    {
      auto held = cleanup_lock();
      untrack_run(child_.get(), held);
      tracked_ = false;
      const std::vector<const backend::StartedChild*> others = tracked_runs(held);
      left = child_->sweep(others, exited());
    }
    child_->settle(left);
    if (!exited_) {
      exited_ = child_->await_exit(kKillBound);
      if (!exited_) {
        throw RunError(fmt::format("{} (pid {}) did not end within {} ms of being killed", program_, child_->leader(),
                                   2 * kKillBound.count()));
      }
      child_->reap();
    }
    if (result != nullptr) {
      result->status = *exited_;
      result->killed = killed_;
      result->leftovers_killed = left.killed;
      result->survivors = std::move(left.survivors);
      result->group_only = left.group_only;
    }
  }

 private:
  std::unique_ptr<backend::StartedChild> child_;
  std::string program_;
  std::optional<ExitStatus> exited_;
  std::optional<Clock::time_point> grace_end_;
  bool finished_ = false;
  bool tracked_ = true;
  bool killed_ = false;
};

/// Drains both streams until each reaches its end and the child has
/// exited, or until the deadline, a stream's cap or the grace after the
/// exit ends it.
void drain(const ProcessSpec& spec, Run& run, ProcessResult& result) {
  backend::StartedChild& child = run.child();
  std::optional<Clock::time_point> deadline;
  if (spec.timeout && spec.timeout->count() > 0) deadline = Clock::now() + *spec.timeout;
  child.capture_into(result.out, result.err, spec.max_output.value_or(SIZE_MAX));
  const auto close_both = [&] {
    child.close(Stream::out);
    child.close(Stream::err);
  };
  for (;;) {
    run.check_exit(spec.grace);
    if (run.exited() && !child.open(Stream::out) && !child.open(Stream::err)) return;

    const std::optional<Clock::time_point> until = run.exited() ? run.grace_end() : deadline;
    if (until && Clock::now() >= *until) {
      if (!run.exited()) {
        // Out of time: kill everything; what is still in the pipes is read
        // during the grace that follows.
        result.timed_out = true;
        run.kill_and_await(spec.grace);
        if (!run.exited()) return;  // it would not die; finish() says so
        continue;
      }
      // Something the child started keeps a pipe open: keep what was read.
      result.out_held_open = !result.timed_out && child.open(Stream::out);
      result.err_held_open = !result.timed_out && child.open(Stream::err);
      close_both();
      return;
    }

    if (!child.wait(until, run.exited())) {
      // Give up on both streams; closing them lets a writing child finish.
      result.out.clear();
      result.err.clear();
      close_both();
      continue;
    }
    const auto take = [&](Stream stream, bool& over_cap) {
      const std::optional<Read> read = child.take(stream);
      if (read == Read::end) child.close(stream);
      if (read == Read::over_cap) over_cap = true;
    };
    take(Stream::out, result.out_over_cap);
    take(Stream::err, result.err_over_cap);
    if (result.out_over_cap || result.err_over_cap) {
      // The cap ends the run at once: nothing more is read.
      close_both();
      if (!run.exited()) run.kill_and_await(spec.grace);
      return;
    }
  }
}

}  // namespace

namespace backend {

void fail_pipes(const ProcessSpec& spec, std::string_view why) {
  throw RunError(fmt::format("cannot create pipes for {}: {}", spec.program, why));
}

void fail_prepare(std::string_view why) { throw RunError(fmt::format("cannot prepare the child: {}", why)); }

void fail_start(const ProcessSpec& spec, std::string_view why) {
  if (spec.program.empty()) {
    throw RunError(fmt::format("cannot start the tool: its path is empty ({})", why));
  }
  std::error_code ignored;
  if (spec.working_dir && !std::filesystem::is_directory(*spec.working_dir, ignored)) {
    throw RunError(fmt::format("cannot start {} in {}: {}", spec.program, spec.working_dir->string(), why));
  }
  if (std::filesystem::is_directory(std::filesystem::path(spec.program), ignored)) {
    throw RunError(fmt::format("cannot start {}: it is a directory", spec.program));
  }
  throw RunError(fmt::format("cannot start {}: {}", spec.program, why));
}

}  // namespace backend

Containment contain_runs(std::string_view prefix, bool cgroups, std::optional<std::uint64_t> max_processes) {
  return backend::contain_runs(prefix, cgroups, max_processes);
}

ProcessResult run_process(const ProcessSpec& spec) {
  const std::string mark = next_run_mark();
  const std::vector<std::string> environment = child_environment(spec, mark);
  std::unique_ptr<backend::StartedChild> child;
  {
    // Held across the start, so an interruption finds the run registered.
    auto held = cleanup_lock();
    child = backend::start_child(spec, environment, mark);
    track_run(child.get(), held);
  }
  // Before the run: should finishing throw, the run ends (and its reads
  // into these buffers stop) before the buffers go.
  ProcessResult result;
  Run run(std::move(child), spec.program);
  // A run an interruption ended goes no further (its failure would be
  // reported, its output saved): the interruption ends the process. Its
  // clean-up may end the runs before it holds the clean-up lock.
  try {
    drain(spec, run, result);
    run.finish(&result);
  } catch (...) {
    await_interruption();
    throw;
  }
  await_interruption();
  return result;
}

std::string signal_name(int signal) {
  const char* abbrev = backend::signal_abbrev(signal);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

std::string describe_exit(const ExitStatus& status) {
  if (status.code) {
    if (const char* name = status_code_name(*status.code)) {
      return fmt::format("{} (0x{:08X}, {})", *status.code, static_cast<uint32_t>(*status.code), name);
    }
    return fmt::format("{}", *status.code);
  }
  return fmt::format("-1 (killed by {})", signal_name(status.signal));
}

bool crashed(const ExitStatus& status) { return !status.code || status_code_name(*status.code) != nullptr; }

std::string describe_size(std::size_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes == 0 || bytes % 1024 != 0) return fmt::format("{} bytes", bytes);
  std::size_t value = bytes / 1024;
  std::size_t unit = 0;
  while (value % 1024 == 0 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", value, kUnits[unit]);
}

}  // namespace live

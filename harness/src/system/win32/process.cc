// Windows: CreateProcessW into a job object of the run's own, inheriting
// only its three pipe ends, and both output pipes drained with overlapped
// reads. The job ends the run: whatever the tool started goes with it.
#include "win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/interrupt.h"
#include "live/process.h"

namespace live {
namespace {

using Clock = std::chrono::steady_clock;
using win32::UniqueHandle;
using win32::active_processes;

// The exit code a killed tool is given; it never reaches a message.
constexpr UINT kKilledExitCode = 1;

// Reading needs only this much room at first; the room doubles with the buffer.
constexpr std::size_t kReadRoom = 4096;

std::string describe_last_error() { return win32::describe_error(GetLastError()); }

/// Once per process: a crash of any child opens no error box and starts no
/// debugger (the children inherit the error mode), so it ends its run at once.
void prepare_for_children() {
  static const bool once = [] {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return true;
  }();
  (void)once;
}

/// `arg` quoted so that the C runtime's parsing gives it back exactly: in
/// quotes when it is empty or holds white space or a quote; a quote and the
/// backslashes right before it, or before the closing quote, are escaped.
std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

/// The command line: the program in quotes (the runtime takes the first
/// word up to the next quote, without escapes), then each argument.
std::wstring command_line(const ProcessSpec& spec) {
  std::wstring line = L"\"" + win32::wide(spec.program) + L"\"";
  for (const std::string& arg : spec.args) line += L" " + quote_argument(win32::wide(arg));
  return line;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
  // "=C:=C:\dir" entries (a drive's directory) have a name that starts with '='.
  return entry.substr(0, entry.find(L'=', 1));
}

/// The environment block for `spec`: the parent's, with the overrides
/// applied in order (names compare without case, as Windows does), sorted
/// by name without case, as Windows expects.
std::wstring environment_block(const ProcessSpec& spec, const std::string& mark) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  const auto set = [&](const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = win32::wide(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(name_of(entry), wide_name); });
    if (value) entries.push_back(wide_name + L"=" + win32::wide(*value));
  };
  for (const auto& [name, value] : spec.env) set(name, value);
  set("LIVE_RUN_ID", mark);
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = name_of(a);
    const std::wstring_view y = name_of(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const std::wstring& entry : entries) {
    out += entry;
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

std::string next_run_mark() {
  static const std::string base = [] {
    const DWORD n = GetEnvironmentVariableW(L"LIVE_RUN_ID", nullptr, 0);
    std::wstring inherited(n, L'\0');
    if (n > 0) inherited.resize(GetEnvironmentVariableW(L"LIVE_RUN_ID", inherited.data(), n));
    const std::string own = fmt::format("{}", GetCurrentProcessId());
    return inherited.empty() ? own : fmt::format("{}/{}", win32::narrow(inherited), own);
  }();
  static std::atomic<unsigned long> count = 0;
  return fmt::format("{}.{}", base, ++count);
}

/// A batch file is run by cmd.exe, which parses its arguments by rules of
/// its own, so no quoting is safe. Windows drops trailing dots and spaces.
bool is_batch_file(std::string_view program) {
  while (!program.empty() && (program.back() == '.' || program.back() == ' ')) program.remove_suffix(1);
  if (program.size() < 4) return false;
  std::string ext(program.substr(program.size() - 4));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".bat" || ext == ".cmd";
}

/// One end of an output pipe that this process reads with overlapped I/O,
/// and the other end, inheritable, for the child.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

OutputPipe open_output_pipe() {
  static std::atomic<unsigned long> count = 0;
  const std::wstring name =
      win32::wide(fmt::format("\\\\.\\pipe\\vek-live-{}-{}", GetCurrentProcessId(), ++count));
  OutputPipe pipe;
  pipe.read = UniqueHandle(CreateNamedPipeW(name.c_str(),
                                            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                            1, 64 * 1024, 64 * 1024, 0, nullptr));
  if (!pipe.read.valid()) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = UniqueHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write.valid()) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
  return pipe;
}

enum class Read { more, end, over_cap };

/// One output stream: an overlapped read in flight at a time, into `sink`,
/// which may hold at most `cap` bytes.
class Stream {
 public:
  Stream(UniqueHandle pipe, ByteBuffer& sink, std::size_t cap)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), sink_(sink), cap_(cap) {
    if (!event_.valid()) throw RunError(fmt::format("cannot create an event: {}", describe_last_error()));
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close(); }

  bool open() const { return pipe_.valid(); }
  HANDLE event() const { return event_.get(); }

  /// Starts a read when none is in flight. Returns end when the pipe is
  /// closed for good.
  Read start() {
    if (pending_ || !open()) return open() ? Read::more : Read::end;
    ResetEvent(event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    probing_ = sink_.size() >= cap_;
    char* target = &probe_;
    DWORD room = 1;
    if (!probing_) {
      target = sink_.reserve_tail(std::min(kReadRoom, cap_ - sink_.size()), cap_);
      room = static_cast<DWORD>(std::min<std::size_t>({sink_.spare(), cap_ - sink_.size(), 1u << 30}));
    }
    if (ReadFile(pipe_.get(), target, room, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;  // done or not, the event tells
      return Read::more;
    }
    return fail();
  }

  /// Takes the result of the read in flight, once its event is set.
  Read finish() {
    DWORD n = 0;
    pending_ = false;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) return fail();
    if (n == 0) return Read::more;
    if (probing_) return Read::over_cap;
    sink_.commit(n);
    return Read::more;
  }

  /// Stops reading: a read in flight is cancelled and waited for, so that
  /// nothing lands in the buffer afterwards.
  void close() {
    if (pending_) {
      DWORD n = 0;
      CancelIoEx(pipe_.get(), &overlapped_);
      if (GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE) && n > 0 && !probing_) sink_.commit(n);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  Read fail() {
    // The writers are all gone: end of file. Anything else: the stream counts as empty.
    if (GetLastError() != ERROR_BROKEN_PIPE) sink_.clear();
    pipe_.reset();
    return Read::end;
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  ByteBuffer& sink_;
  std::size_t cap_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool probing_ = false;
  char probe_ = 0;
};

std::vector<ProcessId> processes_in(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } ids{};
  std::vector<ProcessId> out;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return out;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    out.push_back(static_cast<ProcessId>(ids.list.ProcessIdList[i]));
  }
  return out;
}

/// A started child, alone in a job of its own with everything it starts.
class Child {
 public:
  Child(UniqueHandle job, UniqueHandle process, DWORD pid)
      : job_(std::move(job)), process_(std::move(process)), pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (finished_) return;
    try {
      kill_all();
      finish(nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "live: %s\n", e.what());
    }
  }

  HANDLE process() const { return process_.get(); }
  bool exited() const { return exited_.has_value(); }

  bool check_exit() {
    if (exited_) return true;
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    exited_ = ExitStatus{static_cast<int32_t>(code), 0};
    return true;
  }

  void kill_all() const { TerminateJobObject(job_.get(), kKilledExitCode); }

  bool await_exit_after_kill() {
    WaitForSingleObject(process_.get(), static_cast<DWORD>(kKillBound.count()));
    return check_exit();
  }

  /// Ends the job: whatever the tool left running is killed and counted.
  void finish(ProcessResult* result) {
    finished_ = true;
    if (!check_exit()) {
      kill_all();
      await_exit_after_kill();
    }
    int leftovers = 0;
    std::vector<ProcessId> survivors;
    {
      auto held = cleanup_lock();
      leftovers = static_cast<int>(active_processes(job_.get()));
      if (leftovers > 0) kill_all();
      untrack_run(pid_, held);
    }
    const auto until = Clock::now() + kKillBound;
    while (active_processes(job_.get()) > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (active_processes(job_.get()) > 0) survivors = processes_in(job_.get());
    if (!exited_) {
      throw RunError(fmt::format("the tool (pid {}) did not end within {} ms of being killed", pid_,
                                 kKillBound.count()));
    }
    if (result != nullptr) {
      result->status = *exited_;
      result->leftovers_killed = leftovers - static_cast<int>(survivors.size());
      result->survivors = std::move(survivors);
    }
  }

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  DWORD pid_;
  std::optional<ExitStatus> exited_;
  bool finished_ = false;
};

DWORD wait_timeout(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

/// Drains both pipes until each reaches end of file and the child has
/// exited, or until the deadline, a stream's cap or the grace after the
/// exit ends it: the same rules as on POSIX.
void drain(const ProcessSpec& spec, Child& child, Stream& out, Stream& err, ProcessResult& result) {
  std::optional<Clock::time_point> deadline;
  if (spec.timeout && spec.timeout->count() > 0) deadline = Clock::now() + *spec.timeout;
  std::optional<Clock::time_point> grace_end;
  const auto note_exit = [&] { grace_end = Clock::now() + spec.grace; };
  const auto kill_and_await = [&] {
    child.kill_all();
    if (child.await_exit_after_kill()) note_exit();
  };
  for (;;) {
    if (!child.exited() && child.check_exit()) note_exit();
    if (out.start() == Read::end) out.close();
    if (err.start() == Read::end) err.close();
    if (child.exited() && !out.open() && !err.open()) return;

    const std::optional<Clock::time_point> until = child.exited() ? grace_end : deadline;
    if (until && Clock::now() >= *until) {
      if (!child.exited()) {
        result.timed_out = true;
        kill_and_await();
        if (!child.exited()) return;
        continue;
      }
      result.out_held_open = !result.timed_out && out.open();
      result.err_held_open = !result.timed_out && err.open();
      out.close();
      err.close();
      return;
    }

    HANDLE handles[3];
    DWORD count = 0;
    if (out.open()) handles[count++] = out.event();
    if (err.open()) handles[count++] = err.event();
    if (!child.exited()) handles[count++] = child.process();
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, wait_timeout(until));
    if (woke == WAIT_TIMEOUT) continue;
    if (woke == WAIT_FAILED) {
      result.out.clear();
      result.err.clear();
      out.close();
      err.close();
      continue;
    }
    const auto take = [&](Stream& stream, bool& over_cap) {
      if (!stream.open() || WaitForSingleObject(stream.event(), 0) != WAIT_OBJECT_0) return;
      const Read read = stream.finish();
      if (read == Read::end) stream.close();
      if (read == Read::over_cap) over_cap = true;
    };
    take(out, result.out_over_cap);
    take(err, result.err_over_cap);
    if (result.out_over_cap || result.err_over_cap) {
      out.close();
      err.close();
      if (!child.exited()) kill_and_await();
      return;
    }
  }
}

/// The attribute list that lets the child inherit `handles` and nothing else.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      throw RunError(fmt::format("cannot prepare the child: {}", describe_last_error()));
    }
  }
  ~InheritOnly() { DeleteProcThreadAttributeList(list_); }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

UniqueHandle make_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) throw RunError(fmt::format("cannot create a job object: {}", describe_last_error()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the job kills what is in it, and nothing may leave it. A crash
  // ends the crashed process at once, without an error box.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw RunError(fmt::format("cannot set up a job object: {}", describe_last_error()));
  }
  return job;
}

[[noreturn]] void throw_start_error(const ProcessSpec& spec, DWORD error) {
  const std::string why = win32::describe_error(error);
  if (spec.program.empty()) {
    throw RunError(fmt::format("cannot start the tool: its path is empty ({}); is VEK_BINARY set to nothing?", why));
  }
  if (spec.working_dir && !std::filesystem::is_directory(*spec.working_dir)) {
    throw RunError(fmt::format("cannot start {} in {}: {}", spec.program, spec.working_dir->string(), why));
  }
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::path(win32::wide(spec.program)), ignored)) {
    throw RunError(fmt::format("cannot start {}: it is a directory", spec.program));
  }
  throw RunError(fmt::format("cannot start {}: {}", spec.program, why));
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ < 0) return;
  if (::_close(std::exchange(fd_, -1)) != 0 && errno == EBADF) {
    std::fputs("live: close() on a descriptor that was not open\n", stderr);
  }
}

Pipe Pipe::open() {
  int fds[2];
  if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ProcessResult run_process(const ProcessSpec& spec) {
  prepare_for_children();
  if (is_batch_file(spec.program)) {
    throw RunError(fmt::format("cannot start {}: a batch file is run by cmd.exe, which parses its arguments by rules "
                               "of its own; name a program (.exe) instead",
                               spec.program));
  }
  UniqueHandle in_read;
  OutputPipe out;
  OutputPipe err;
  try {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0)) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
    }
    in_read = UniqueHandle(read);
    CloseHandle(write);  // nothing on standard input: the tool reads end of file at once
    out = open_output_pipe();
    err = open_output_pipe();
  } catch (const std::system_error& e) {
    throw RunError(fmt::format("cannot create pipes for {}: {}", spec.program, e.code().message()));
  }

  RunIdentity run{0, next_run_mark(), nullptr};
  const std::wstring program = win32::wide(spec.program);
  std::wstring line = command_line(spec);
  std::wstring env = environment_block(spec, run.mark);
  const std::wstring dir = spec.working_dir ? spec.working_dir->wstring() : std::wstring();
  InheritOnly inherit({in_read.get(), out.write.get(), err.write.get()});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = inherit.get();

  UniqueHandle job = make_job();
  PROCESS_INFORMATION info{};
  {
    // Held across the start, so an interruption finds the run registered.
    auto held = cleanup_lock();
    // Suspended until it is in the job, so none of its own code runs
    // outside it. A group of its own: a Ctrl-C at the console reaches only
    // the suite, which then cleans up.
    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info)) {
      const DWORD error = GetLastError();
      held.unlock();
      throw_start_error(spec, error);
    }
    if (!AssignProcessToJobObject(job.get(), info.hProcess)) {
      const DWORD error = GetLastError();
      TerminateProcess(info.hProcess, kKilledExitCode);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      throw RunError(fmt::format("cannot put {} in a job object: {}", spec.program, win32::describe_error(error)));
    }
    run.leader = info.dwProcessId;
    run.job = job.get();
    track_run(run, held);
  }
  in_read.reset();
  out.write.reset();
  err.write.reset();
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);

  Child child(std::move(job), UniqueHandle(info.hProcess), info.dwProcessId);
  ProcessResult result;
  const std::size_t cap = spec.max_output.value_or(SIZE_MAX);
  {
    Stream out_stream(std::move(out.read), result.out, cap);
    Stream err_stream(std::move(err.read), result.err, cap);
    drain(spec, child, out_stream, err_stream, result);
  }
  child.finish(&result);
  return result;
}

bool process_ended(ProcessId pid, std::chrono::milliseconds wait) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return true;
  return WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

ProcessId current_process_id() { return GetCurrentProcessId(); }

std::string signal_name(int signal) { return fmt::format("signal {}", signal); }

}  // namespace live

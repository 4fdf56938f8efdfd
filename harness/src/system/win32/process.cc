// Windows: CreateProcessW into a job object of the run's own, inheriting
// only its three pipe ends, and both output pipes read with overlapped
// reads. The job ends the run: whatever the tool started goes with it.
#include "system/win32/win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "system/process.h"
#include "system/process_backend.h"
#include "system/unique_fd.h"

namespace live {
namespace {

using backend::Clock;
using backend::Read;
using backend::Stream;
using win32::UniqueHandle;
using win32::active_processes;

// The exit code a killed tool is given; it never reaches a message.
constexpr UINT kKilledExitCode = 1;

// Reading needs only this much room at first; the room doubles with the buffer.
constexpr std::size_t kReadRoom = 4096;

std::string describe_last_error() { return win32::describe_error(GetLastError()); }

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

std::wstring_view name_of(std::wstring_view entry) {
  // "=C:=C:\dir" entries (a drive's directory) have a name that starts with '='.
  return entry.substr(0, entry.find(L'=', 1));
}

/// The environment block for `environment`: sorted by name without case,
/// as Windows expects.
std::wstring environment_block(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  entries.reserve(environment.size());
  for (const std::string& entry : environment) entries.push_back(win32::wide(entry));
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
  const std::wstring name = win32::wide(fmt::format("\\\\.\\pipe\\output-{}-{}", GetCurrentProcessId(), ++count));
  OutputPipe pipe;
  pipe.read = UniqueHandle(
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
                       64 * 1024, 0, nullptr));
  if (!pipe.read.valid()) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = UniqueHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write.valid()) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
  return pipe;
}

/// One output stream: an overlapped read in flight at a time, into its
/// sink, which may hold at most `cap` bytes.
class OutputStream {
 public:
  explicit OutputStream(UniqueHandle pipe)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_.valid()) throw RunError(fmt::format("cannot create an event: {}", describe_last_error()));
  }
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream() { close(); }

  void capture_into(ByteBuffer& sink, std::size_t cap) {
    sink_ = &sink;
    cap_ = cap;
  }

  bool open() const { return pipe_.valid(); }
  HANDLE event() const { return event_.get(); }

  /// Starts a read when none is in flight. Returns end when the pipe is
  /// closed for good.
  Read start() {
    if (pending_ || !open()) return open() ? Read::more : Read::end;
    ResetEvent(event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    probing_ = sink_->size() >= cap_;
    char* target = &probe_;
    DWORD room = 1;
    if (!probing_) {
      target = sink_->reserve_tail(std::min(kReadRoom, cap_ - sink_->size()), cap_);
      room = static_cast<DWORD>(std::min<std::size_t>({sink_->spare(), cap_ - sink_->size(), 1u << 30}));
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
    sink_->commit(n);
    return Read::more;
  }

  /// Stops reading: a read in flight is cancelled and waited for, so that
  /// nothing lands in the buffer afterwards.
  void close() {
    if (pending_) {
      DWORD n = 0;
      CancelIoEx(pipe_.get(), &overlapped_);
      if (GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE) && n > 0 && !probing_) sink_->commit(n);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  Read fail() {
    // The writers are all gone: end of file. Anything else: the stream counts as empty.
    if (GetLastError() != ERROR_BROKEN_PIPE) sink_->clear();
    pipe_.reset();
    return Read::end;
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  ByteBuffer* sink_ = nullptr;
  std::size_t cap_ = SIZE_MAX;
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

DWORD wait_timeout(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

/// A started child, alone in a job of its own with everything it starts.
class Win32Child final : public backend::StartedChild {
 public:
  Win32Child(UniqueHandle job, UniqueHandle process, DWORD pid, std::string mark, UniqueHandle out, UniqueHandle err)
      : job_(std::move(job)),
        process_(std::move(process)),
        pid_(pid),
        mark_(std::move(mark)),
        out_(std::move(out)),
        err_(std::move(err)) {}

  ProcessId leader() const override { return pid_; }
  const std::string& mark() const override { return mark_; }

  std::optional<ExitStatus> poll_exit() override {
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return ExitStatus{static_cast<int32_t>(code), 0};
  }

  void kill_all() const override { TerminateJobObject(job_.get(), kKilledExitCode); }

  std::optional<ExitStatus> await_exit(std::chrono::milliseconds bound) override {
    WaitForSingleObject(process_.get(), static_cast<DWORD>(bound.count()));
    return poll_exit();
  }

  void capture_into(ByteBuffer& out, ByteBuffer& err, std::size_t cap) override {
    out_.capture_into(out, cap);
    err_.capture_into(err, cap);
  }
  bool open(Stream stream) const override { return at(stream).open(); }
  void close(Stream stream) override { at(stream).close(); }

  bool wait(std::optional<Clock::time_point> until, bool exited) override {
    // A read in flight on each open stream; one that finds its pipe closed
    // for good is news at once.
    bool ended = false;
    for (OutputStream* stream : {&out_, &err_}) {
      if (stream->open() && stream->start() == Read::end) {
        stream->close();
        ended = true;
      }
    }
    ready_[0] = ready_[1] = false;
    HANDLE handles[3];
    DWORD count = 0;
    if (out_.open()) handles[count++] = out_.event();
    if (err_.open()) handles[count++] = err_.event();
    if (!exited) handles[count++] = process_.get();
    if (ended || count == 0) return true;
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, wait_timeout(until));
    if (woke == WAIT_FAILED) return false;
    ready_[0] = out_.open() && WaitForSingleObject(out_.event(), 0) == WAIT_OBJECT_0;
    ready_[1] = err_.open() && WaitForSingleObject(err_.event(), 0) == WAIT_OBJECT_0;
    return true;
  }

  std::optional<Read> take(Stream stream) override {
    const std::size_t i = stream == Stream::out ? 0 : 1;
    if (!ready_[i] || !at(stream).open()) return std::nullopt;
    ready_[i] = false;
    return at(stream).finish();
  }

  backend::Leftovers sweep(std::span<const backend::StartedChild* const>, bool) override {
    backend::Leftovers left;
    left.killed = static_cast<int>(active_processes(job_.get()));
    if (left.killed > 0) kill_all();
    return left;
  }

  void settle(backend::Leftovers& left) override {
    const auto until = Clock::now() + kKillBound;
    while (active_processes(job_.get()) > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (active_processes(job_.get()) > 0) left.survivors = processes_in(job_.get());
    left.killed -= static_cast<int>(left.survivors.size());
  }

  void reap() override {}  // a handle keeps the exit code; closing it is the reaping

  /// Waits, up to `until`, for every process of the job to end.
  void await_end(Clock::time_point until) const {
    while (active_processes(job_.get()) > 0 && Clock::now() < until) Sleep(10);
  }

 private:
  OutputStream& at(Stream stream) { return stream == Stream::out ? out_ : err_; }
  const OutputStream& at(Stream stream) const { return stream == Stream::out ? out_ : err_; }

  UniqueHandle job_;
  UniqueHandle process_;
  DWORD pid_;
  std::string mark_;
  OutputStream out_;
  OutputStream err_;
  bool ready_[2] = {false, false};
};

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

}  // namespace

namespace backend {

void prepare_for_children() {
  // A crash of any child opens no error box and starts no debugger (the
  // children inherit the error mode), so it ends its run at once.
  static const bool once = [] {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return true;
  }();
  (void)once;
}

std::unique_ptr<StartedChild> start_child(const ProcessSpec& spec, const std::vector<std::string>& environment,
                                          const std::string& mark) {
  prepare_for_children();
  if (is_batch_file(spec.program)) {
    throw RunError(
        fmt::format("cannot start {}: a batch file is run by cmd.exe, which parses its arguments by rules "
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
    fail_pipes(spec, e.code().message());
  }

  const std::wstring program = win32::wide(spec.program);
  std::wstring line = command_line(spec);
  std::wstring env = environment_block(environment);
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
  // Suspended until it is in the job, so none of its own code runs outside
  // it. A group of its own: a Ctrl-C at the console reaches only the suite,
  // which then cleans up.
  const DWORD flags =
      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  // ERROR_INTERNAL_ERROR is passing: Wine gives it now and then for a start
  // that succeeds when tried again (seen on a busy machine). Tried three times.
  constexpr int kStartAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                       dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) fail_start(spec, win32::describe_error(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = GetLastError();
    TerminateProcess(process.get(), kKilledExitCode);
    throw RunError(fmt::format("cannot put {} in a job object: {}", spec.program, win32::describe_error(error)));
  }
  auto child = std::make_unique<Win32Child>(std::move(job), std::move(process), info.dwProcessId, mark,
                                            std::move(out.read), std::move(err.read));
  in_read.reset();
  out.write.reset();
  err.write.reset();
  ResumeThread(thread.get());
  return child;
}

Containment contain_runs(std::string_view, bool, std::optional<std::uint64_t>) {
  return {"job object", "each run in a job object of its own, killed whole when the run ends", ""};
}

void free_waiting_starts() {}  // a start here waits for nothing the tool can hold

void end_everything_else(std::span<const StartedChild* const> runs, Clock::time_point until) {
  // A process ends some time after it is terminated, and until then its
  // open files and working directory keep its home from being removed.
  for (const StartedChild* run : runs) static_cast<const Win32Child*>(run)->await_end(until);
}

const char* signal_abbrev(int) { return nullptr; }

}  // namespace backend

bool process_ended(ProcessId pid, std::chrono::milliseconds wait) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return true;
  return WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

ProcessId current_process_id() { return GetCurrentProcessId(); }

}  // namespace live

// Starting a child with all three standard streams on pipes and capturing
// what it writes, with nothing it starts outliving the run. Safe to use from
// several threads at once.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace live {

/// A process's id, as the system has it.
#if defined(_WIN32)
using ProcessId = unsigned long;  // DWORD
#else
using ProcessId = pid_t;
#endif

/// The id of this process.
ProcessId current_process_id();

/// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor now, if any. A failed close is reported on stderr.
  void reset();

 private:
  int fd_ = -1;
};

/// A growable byte buffer that is never zero-filled: capture can reach
/// hundreds of MiB, and realloc can move large blocks without copying.
/// Move-only.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Makes room for at least `n` more bytes and returns where they go,
  /// growing the capacity to no more than `most` (or size() + n, if more).
  /// Throws std::bad_alloc.
  char* reserve_tail(std::size_t n, std::size_t most = SIZE_MAX);
  /// Room left after the content, without growing.
  std::size_t spare() const { return capacity_ - size_; }
  /// Counts `n` bytes written at reserve_tail() as part of the content.
  void commit(std::size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  void append(std::string_view bytes);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Both ends of a pipe, each close-on-exec from the moment it exists.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  /// Throws std::system_error when the system refuses a pipe.
  static Pipe open();
};

/// A program could not be started or awaited. what() carries the system's
/// description of the cause.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How a child ended: with an exit code, or by a signal.
struct ExitStatus {
  /// Absent when a signal ended it. Windows has no signals: its exit code
  /// is 32 bits, read as signed, and a crash shows as its status code
  /// (-1073741819 for an access violation).
  std::optional<int32_t> code;
  int signal = 0;               ///< the signal number when `code` is absent
};

/// "SIGKILL" for SIGKILL; "signal N" for a number without a name.
std::string signal_name(int signal);

/// What a well-known Windows status code stands for ("access violation" for
/// 0xC0000005), or null.
const char* status_code_name(int32_t code);

/// The exit code as a number, followed by the signal where one ended the
/// child, or what a well-known Windows status code stands for: "2", "-1
/// (killed by SIGKILL)", "-1073741819 (0xC0000005, access violation)".
std::string describe_exit(const ExitStatus& status);

/// One child to start.
struct ProcessSpec {
  std::string program;                ///< path, used exactly as given
  std::vector<std::string> args;      ///< argv[1..]; argv[0] is `program`
  /// Applied in order on top of the parent's environment; a value of
  /// nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> working_dir;
  /// The longest the child may run; when it passes, the child and
  /// everything it started are killed. nullopt: no limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  /// How long, once the child has exited, reading goes on while something
  /// the child started still holds an output pipe open.
  std::chrono::milliseconds grace{1000};
  /// The most bytes captured of each output stream; at one byte more the
  /// child and everything it started are killed. nullopt: no cap.
  std::optional<std::size_t> max_output = std::nullopt;
};

/// How long a killed process may take to end before the run gives up on it.
inline constexpr std::chrono::milliseconds kKillBound{2000};

/// What a child wrote and how it ended.
struct ProcessResult {
  ByteBuffer out;  ///< standard output bytes
  ByteBuffer err;  ///< standard error bytes
  ExitStatus status;
  bool timed_out = false;      ///< the timeout passed and everything was killed
  bool out_held_open = false;  ///< stdout was still open `grace` after the child exited
  bool err_held_open = false;  ///< the same for stderr
  bool out_over_cap = false;   ///< stdout went past max_output and everything was killed
  bool err_over_cap = false;   ///< the same for stderr
  /// Processes the child started that were still alive at the end of the
  /// run and were killed, and those that would not end within kKillBound.
  int leftovers_killed = 0;
  std::vector<ProcessId> survivors;
};

/// Starts `spec` as the leader of a new process group, with stdin, stdout
/// and stderr on pipes (and no other descriptor), closes stdin at once and
/// drains both outputs until end of file. Stops reading `grace` after the
/// child's exit, or when the timeout passes or a stream goes past its cap
/// (then everything is killed first). At the end every process the child
/// started, in any group or session, is killed and reaped, so nothing
/// outlives the run; the child's environment carries a mark for that
/// ("LIVE_RUN_ID"). The calling process becomes the subreaper of what its
/// runs leave: while one run is active, an orphan with no mark and in no
/// run's group counts as that run's, so a program that also starts children
/// by other means must not rely on those surviving a run. Throws RunError
/// when the child cannot be started or awaited, or does not end once
/// killed. A stream whose reading fails is returned empty.
ProcessResult run_process(const ProcessSpec& spec);

/// Whether process `pid` has ended, or ends within `wait` (a kill takes
/// effect when the target is next scheduled). A zombie has ended; it only
/// waits to be reaped.
bool process_ended(ProcessId pid, std::chrono::milliseconds wait);

/// "1 GiB", "64 KiB" or "1000 bytes".
std::string describe_size(std::size_t bytes);


}  // namespace live

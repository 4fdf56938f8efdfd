// What the fake vek does differently on each system: the misbehaviours that
// involve processes, and the few facts it reads about its own.
#pragma once

#include <ctime>
#include <string>

namespace fake {

/// Starts a copy of this program (`argv0`) as `argv0 live <role>` (by
/// default "__sleep": it sleeps 120 s and then exits), with standard output
/// and standard error each either kept (the run's pipes) or on the null
/// device. Returns its pid, or 0 when it could not be started (and then
/// `why_not_started` says why).
unsigned long start_sleeper(const std::string& argv0, bool keep_out, bool keep_err,
                            const std::string& role = "__sleep");

/// The system's reason for the last start `start_sleeper` could not make.
std::string why_not_started();

/// Ends this process as a crash does: SIGSEGV on POSIX, an unhandled access
/// violation on Windows.
[[noreturn]] void crash();

/// Ends this process at once, as one killed from outside: SIGKILL on POSIX;
/// Windows has no signals, so there the status of an access violation.
[[noreturn]] void end_abruptly();

/// Makes directory `name` `depth` levels deep in `home` (on Windows past
/// MAX_PATH through "\\?\" paths) with a read-only file at the bottom.
/// False when it cannot.
bool make_deep_tree(const std::string& home, const std::string& name, int depth);

/// Ignores the console's interrupts (Ctrl-C, Ctrl-Break; SIGINT, SIGTERM and
/// SIGHUP on POSIX), so that only whoever started this process can end it.
void ignore_interrupts();

/// Makes standard output and standard error write bytes as they are (on
/// Windows not "\r\n" for "\n").
void use_binary_streams();

unsigned long current_pid();
unsigned long parent_pid();

/// `tm` read as UTC (timegm).
std::time_t utc_time(std::tm* tm);

}  // namespace fake

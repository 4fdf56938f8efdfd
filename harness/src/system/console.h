// The suite's console: how an interruption reaches it, and its own output
// streams. One file per system (posix/console.cc, win32/console.cc).
#pragma once

namespace live {

/// Watches for interruptions for the rest of the process: on POSIX SIGINT,
/// SIGTERM, SIGHUP, the limits' SIGXCPU and SIGXFSZ and every other signal
/// that would end it, taken by one watcher thread (they are blocked in the
/// calling thread, and so in every thread started after it; SIGXFSZ, which
/// goes to the thread that wrote, is passed on to the watcher), and a
/// SIGXCPU of its own shortly before a hard limit on CPU time; on Windows the
/// console's Ctrl-C, Ctrl-Break and close events. On the first, the suite
/// runs clean_up_for_exit() and ends as that interruption ends a program;
/// a second one at least a second later ends it at once. Call once, from
/// main, before any other thread exists.
void watch_interrupts();

/// Should an interruption have come, waits for it to end the process instead
/// of returning: the suite then ends as interrupted, not by a normal exit that
/// may win the race against the clean-up (a limit's signal comes in the
/// thread that wrote, which goes on with the write's error). Returns at once
/// otherwise. Called as the suite is about to end.
void await_interruption();

/// Standard output and standard error write their bytes as they are (on
/// Windows not "\r\n" for "\n"), so that the suite says the same on
/// every system.
void use_binary_streams();

/// Whether standard output is a terminal, for colour.
bool stdout_is_terminal();

}  // namespace live

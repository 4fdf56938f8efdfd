// What the suite needs of its console and environment, one file per system
// (console_posix.cc, console_win32.cc), and the clean-up an interrupted
// suite runs before it ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "live/interrupt.h"

namespace live {

/// Takes the registry for good, so that no run starts and no home is made
/// from now on; kills the runs with `kill_runs`, then runs every registered
/// clean-up and removes the files they left to the end.
void clean_up_for_exit(const std::function<void(const std::vector<RunIdentity>&)>& kill_runs);

/// Standard output and standard error write their bytes as they are (on
/// Windows not "\r\n" for "\n"), so that the suite says the same on
/// every system.
void use_binary_streams();

/// Whether standard output is a terminal, for colour.
bool stdout_is_terminal();

/// The value of environment variable `name` as UTF-8 (as bytes on POSIX; on
/// Windows a value that is not valid UTF-16 keeps its lone surrogates, so
/// that it names the same file when given back); nullopt when unset.
std::optional<std::string> environment_value(const char* name);

}  // namespace live

// What vek needs of the system beyond the standard library, one file per
// system (system_posix.cc, system_win32.cc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vek {

/// The command line's arguments after the program's name, as UTF-8, with
/// standard output and standard error set to write bytes as they are.
std::vector<std::string> prepare_process(int argc, char** argv);

/// A non-empty environment variable as a path; nullopt when unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

/// Whether a process with id `pid` is running.
bool process_alive(long long pid);

/// Waits `seconds`, or until the process is asked to end (SIGINT or SIGTERM;
/// on Windows Ctrl-C, Ctrl-Break or the console closing); either way it
/// returns normally.
void wait_or_until_asked_to_end(long long seconds);

}  // namespace vek

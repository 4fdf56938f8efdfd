// Reading this process's environment, which the suite never changes, and
// the one setting of the process it does fix: the file-mode mask.
#pragma once

#include <optional>
#include <string>

namespace live {

/// The value of environment variable `name` as UTF-8 (as bytes on POSIX; on
/// Windows a value that is not valid UTF-16 keeps its lone surrogates, so
/// that it names the same file when given back); nullopt when unset.
std::optional<std::string> environment_value(const char* name);

/// The file-mode mask every run of the tool, and the suite's own files, are
/// made with, whatever the machine's: the modes in a snapshot then read
/// the same on every machine.
inline constexpr unsigned kFileModeMask = 022;

/// Gives this process, and so every process it starts, kFileModeMask (POSIX;
/// nothing elsewhere). Call before any other thread exists: the mask is the
/// whole process's.
void fix_file_mode_mask();

}  // namespace live

// The golden files: expected exit codes and stdout, in the golden directory
// the suite was built with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace live {

class ToolOutput;

/// The golden directory, fixed when the suite is built: the suite's own
/// tests/golden/live unless its project names another (LIVE_GOLDEN_DIR).
std::filesystem::path golden_dir();

/// The exit code in `<golden dir>/<name>.exitcode`: UTF-8 text, trimmed of
/// Unicode white space, a strict signed 32-bit decimal. Read anew on every
/// call. Fails the case with "Failed to read <path>: <why>" when the file
/// cannot be read or is not UTF-8, and with the parse error otherwise.
int32_t read_golden_exitcode(std::string_view name, std::source_location where = std::source_location::current());

/// The same readers for golden files in `dir`.
int32_t read_golden_exitcode(const std::filesystem::path& dir, std::string_view name,
                             std::source_location where = std::source_location::current());
std::string read_golden_stdout(const std::filesystem::path& dir, std::string_view name,
                               std::source_location where = std::source_location::current());

/// The bytes of `<golden dir>/<name>.stdout`, unaltered. Read anew on every
/// call; fails the case with "Failed to read <path>: <why>".
std::string read_golden_stdout(std::string_view name, std::source_location where = std::source_location::current());

/// The golden comparison of a run's exit code: against
/// read_golden_exitcode(name), failing with "exit code mismatch for <name>"
/// (the observed side names the signal that ended the tool, if one did).
/// In update mode a differing, missing or unreadable file is rewritten
/// instead, except from a run ended by a signal: that fails and leaves the
/// file alone.
void check_golden_exit_code(const ToolOutput& output, std::string_view name,
                            std::source_location where = std::source_location::current());

/// The golden comparison of standard output, byte for byte, with no message
/// of its own. In update mode a differing or missing file is rewritten instead.
void check_golden_stdout(std::string_view observed, std::string_view name,
                         std::source_location where = std::source_location::current());

}  // namespace live

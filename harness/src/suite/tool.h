// What the runs and checks of live/tool.h (tool.cc) share with the golden
// comparison: how a failed exit-code check reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace live {

class ToolOutput;

/// `message` ("exit code mismatch" when it is empty), both sides (the
/// observed one names the signal that ended the tool, if one did), then,
/// with `stderr_context`, what the tool wrote on standard error.
std::string exit_code_report(const ToolOutput& output, int32_t expected, std::string_view message, bool stderr_context);

/// The observed side alone, as exit_code_report shows it: "  observed: …"
/// and the standard-error line.
std::string observed_exit_lines(const ToolOutput& output);

}  // namespace live

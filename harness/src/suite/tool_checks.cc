/*
 * Turns a tool's exit status and output into a passed check or a readable failure. Each check
 * returns silently when its condition holds; otherwise it builds a report and hands it, with the
 * caller's source location, to fail(). The exit-code checks share one report, whose standard-error
 * line is left out when the caller's message template has already been given that output.
 */
#include "live/tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "live/check.h"
#include "suite/show_bytes.h"
#include "suite/tool_checks.h"
#include "system/process.h"

namespace live {

namespace {

/// "\n  stderr: …" when the tool wrote anything there: most often why it
/// exited as it did.
std::string stderr_line(const ToolOutput& output) {
  // Trimming shortens only this view, not the captured bytes; output of nothing but line ends
  // becomes empty and adds no line.
  std::string_view err = output.stderr_bytes();
  while (err.ends_with('\n') || err.ends_with('\r')) err.remove_suffix(1);
  return err.empty() ? "" : fmt::format("\n  stderr: {}", excerpt_bytes(err));
}

[[noreturn]] void fail_exit_code(const ToolOutput& output, int32_t expected, std::string_view message,
                                 bool stderr_context, std::source_location where) {
  fail(exit_code_report(output, expected, message, stderr_context), where);
}

}  // namespace

std::string exit_code_report(const ToolOutput& output, int32_t expected, std::string_view message,
                             bool stderr_context) {
  std::string report = equality_report(message.empty() ? "exit code mismatch" : message,
                                       describe_exit(output.result().status), describe(expected));
  if (stderr_context) report += stderr_line(output);
  return report;
}

std::string observed_exit_lines(const ToolOutput& output) {
  return fmt::format("  observed: {}{}", describe_exit(output.result().status), stderr_line(output));
}

void check_exit_code(const ToolOutput& output, int32_t expected, std::string_view message, std::source_location where) {
  if (output.exit_code() != expected) fail_exit_code(output, expected, message, true, where);
}

void check_exit_code_showing_stderr(const ToolOutput& output, int32_t expected, std::string_view message_template,
                                    std::source_location where) {
  if (output.exit_code() == expected) return;
  const std::string message = fmt::format(fmt::runtime(message_template), excerpt_bytes(output.stderr_bytes()));
  // False because the template above was already offered the standard error; true could show it
  // twice.
  fail_exit_code(output, expected, message, false, where);
}

void check_contains(const LossyText& text, std::initializer_list<std::string_view> markers,
                    std::string_view message_template, std::source_location where) {
  // One marker found is enough; an empty list matches nothing, so the check then fails.
  if (std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) { return text.contains(marker); })) {
    return;
  }
  // After the case's own message: what was looked for.
  std::string report = fmt::format(fmt::runtime(message_template), excerpt_bytes(text.bytes()));
  if (!report.ends_with('\n')) report += '\n';
  report += "  looked for: ";
  for (auto marker = markers.begin(); marker != markers.end(); ++marker) {
    // The separator goes before each marker but the first: markers a and b give "a" or "b", quotes
    // included.
    report += fmt::format("{}\"{}\"", marker == markers.begin() ? "" : " or ", *marker);
  }
  fail(std::move(report), where);
}

}  // namespace live

#include "live/tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "live/check.h"
#include "suite/quote.h"
#include "system/process.h"

namespace live {

namespace {

[[noreturn]] void fail_exit_code(const ToolOutput& output, int32_t expected, std::string_view message,
                                 bool stderr_context, std::source_location where) {
  std::string report = equality_report(message, describe_exit(output.result().status), describe(expected));
  // What the tool said is most often why it exited as it did.
  std::string_view err = output.stderr_bytes();
  while (err.ends_with('\n') || err.ends_with('\r')) err.remove_suffix(1);
  if (stderr_context && !err.empty()) report += fmt::format("\n  stderr: {}", quote_bytes(err));
  fail(std::move(report), where);
}

}  // namespace

void check_exit_code(const ToolOutput& output, int32_t expected, std::string_view message, std::source_location where) {
  if (output.exit_code() != expected) fail_exit_code(output, expected, message, true, where);
}

void check_exit_code_showing_stderr(const ToolOutput& output, int32_t expected, std::string_view message_template,
                                    std::source_location where) {
  if (output.exit_code() == expected) return;
  const std::string message = fmt::format(fmt::runtime(message_template), quote_bytes(output.stderr_bytes()));
  fail_exit_code(output, expected, message, false, where);
}

void check_contains(const LossyText& text, std::initializer_list<std::string_view> markers,
                    std::string_view message_template, std::source_location where) {
  if (std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) { return text.contains(marker); })) {
    return;
  }
  // After the case's own message: what was looked for.
  std::string report = fmt::format(fmt::runtime(message_template), quote_bytes(text.bytes()));
  if (!report.ends_with('\n')) report += '\n';
  report += "  looked for: ";
  for (auto marker = markers.begin(); marker != markers.end(); ++marker) {
    report += fmt::format("{}\"{}\"", marker == markers.begin() ? "" : " or ", *marker);
  }
  fail(std::move(report), where);
}

}  // namespace live

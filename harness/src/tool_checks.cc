/*
 * Checks on a finished run's exit code and on text, which return quietly when they hold and
 * otherwise pass a composed message to fail() with the given source location.
 */
#include "live/tool_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "live/check.h"
#include "live/text.h"

namespace live {

void check_exit_code(const ToolOutput& output, int32_t expected, std::string_view message, std::source_location where) {
  if (output.exit_code() == expected) return;
  fail(equality_report(message, describe_exit(output.status()), describe(expected)), where);
}

void check_exit_code_showing_stderr(const ToolOutput& output, int32_t expected, std::string_view message_template,
                                    std::source_location where) {
  // Returning first spares a passing check the decoding and formatting of stderr.
  if (output.exit_code() == expected) return;
  const std::string message =
      fmt::format(fmt::runtime(message_template), decode_utf8_lossy(excerpt(output.stderr_bytes())));
  check_exit_code(output, expected, message, where);
}

void check_contains(std::string_view text, std::initializer_list<std::string_view> markers,
                    std::string_view message_template, std::source_location where) {
  // One marker found is enough. An empty list matches nothing and so fails, while an empty marker
  // is found in every text.
  if (std::any_of(markers.begin(), markers.end(),
                  [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; })) {
    return;
  }
  fail(fmt::format(fmt::runtime(message_template), excerpt(text)), where);
}

}  // namespace live

// Checks on one run of the tool. Their messages quote the tool's output only
// on failure, and then boundedly (see excerpt), whatever the tool wrote.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>

#include "live/tool.h"

namespace live {

/// Equality check of the run's exit code (first) against `expected`. On a
/// difference the case fails with `message` (possibly empty), then the
/// observed code, naming the signal that ended the tool if one did, and the
/// expected one, then what the tool wrote on standard error (if anything).
void check_exit_code(const ToolOutput& output, int32_t expected, std::string_view message = {},
                     std::source_location where = std::source_location::current());

/// check_exit_code whose message is `message_template` with its `{}` taken by
/// the tool's standard error (so it is not repeated after the two sides).
void check_exit_code_showing_stderr(const ToolOutput& output, int32_t expected, std::string_view message_template,
                                    std::source_location where = std::source_location::current());

/// Plain condition: `text` holds at least one of `markers` (exact,
/// case-sensitive). Otherwise the report is `message_template` with its `{}`
/// taken by `text`, bounded, then a line naming the markers looked for.
void check_contains(const LossyText& text, std::initializer_list<std::string_view> markers,
                    std::string_view message_template, std::source_location where = std::source_location::current());

}  // namespace live

// Defining cases and handing them to the runner: the case registry, a
// constant table of named cases, and the suite's process entry.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace live {

/// Where a case's name stands in its source file (1-based; end is one past).
struct SourceSpan {
  std::string_view file;
  unsigned start_line;
  unsigned start_col;
  unsigned end_line;
  unsigned end_col;
};

/// One row of the registry.
struct CaseEntry {
  std::string_view name;
  SourceSpan span;
  void (*body)();
};

/// Whether the names are unique and in ascending byte order.
constexpr bool names_ascending(std::span<const CaseEntry> cases) {
  return std::adjacent_find(cases.begin(), cases.end(),
                            [](const CaseEntry& a, const CaseEntry& b) { return !(a.name < b.name); }) == cases.end();
}

/// Notes, before main, that case `name` is defined at `span`, so that
/// run_suite can name a case that has no registry row. Used by LIVE_CASE.
bool note_case_defined(std::string_view name, const SourceSpan& span);

/// The suite's process entry: hands `argv` and `cases` to GoogleTest, which
/// runs each case as test `live.<name>` (a case that throws CaseFailure fails
/// with its message at its check; any other exception fails it with the
/// exception's own description), and returns its result. Besides
/// GoogleTest's own flags it takes the suite's options (--help lists them,
/// followed by `tool_help`, what the tool's own fixtures read from the
/// environment); any other unknown argument is a usage error. The variables
/// named in `tool_environment` (those the fixtures read) are carried into
/// the commands a failure suggests. A case defined with LIVE_CASE but
/// missing from `cases`, or rows out of name order, end the process with
/// status 2 and what to fix, before any case runs.
int run_suite(int argc, char** argv, std::span<const CaseEntry> cases, std::string_view tool_help = {},
              std::span<const std::string_view> tool_environment = {});

}  // namespace live

/// Defines the case function `name` and records where its name stands, so
/// that the registry can point the runner's reports at it. A case left out
/// of the registry is named when the suite starts (or is listed, as the
/// build does), rather than silently never run.
#define LIVE_CASE(name)                                                                              \
  [[maybe_unused]] void name();                                                                      \
  constexpr ::live::SourceSpan name##_span{__FILE__, __LINE__, 11, __LINE__, 11 + sizeof #name - 1}; \
  [[maybe_unused]] const bool name##_defined = ::live::note_case_defined(#name, name##_span);        \
  void name()

/// The message of the registry's static_assert(names_ascending(...)).
#define LIVE_REGISTRY_ORDER_MESSAGE                                                                                \
  "the registry's LIVE_ENTRY rows must be in ascending name order, each name once: move the new row to where its " \
  "name sorts"

/// A registry row for a case defined with LIVE_CASE. (clang-format would
/// take the braces for a block and space them out.)
// clang-format off
#define LIVE_ENTRY(name) ::live::CaseEntry{#name, name##_span, &name}
// clang-format on

// The case registry: a constant table of named cases handed to GoogleTest.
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

/// The test suite name every case is registered under.
inline constexpr std::string_view kSuiteName = "live";

/// Whether the names are unique and in ascending byte order.
constexpr bool names_ascending(std::span<const CaseEntry> cases) {
  return std::adjacent_find(cases.begin(), cases.end(), [](const CaseEntry& a, const CaseEntry& b) {
           return !(a.name < b.name);
         }) == cases.end();
}

/// Registers every case with GoogleTest, in table order. A case that throws
/// CaseFailure fails with its message at its check; any other exception fails
/// it with the exception's own description.
void register_cases(std::span<const CaseEntry> cases);

}  // namespace live

/// Defines the case function `name` and records where its name stands, so
/// that the registry can point the runner's reports at it.
#define LIVE_CASE(name)                                                                        \
  void name();                                                                                 \
  constexpr ::live::SourceSpan name##_span{__FILE__, __LINE__, 11, __LINE__, 11 + sizeof #name - 1}; \
  void name()

/// A registry row for a case defined with LIVE_CASE.
#define LIVE_ENTRY(name) ::live::CaseEntry{#name, name##_span, &name}

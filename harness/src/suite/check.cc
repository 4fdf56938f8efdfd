/*
 * Builds the text of a failed check and ends the check by throwing: fail never returns, and
 * equality_report puts a non-empty message on its own line above the two values.
 */
#include "live/check.h"

#include "live/text.h"

namespace live {

void fail(std::string message, std::source_location where) { throw CaseFailure(std::move(message), where); }

std::string describe(std::string_view text) { return excerpt(text); }

std::string equality_report(std::string_view message, std::string_view observed, std::string_view expected) {
  std::string report;
  if (!message.empty()) report = fmt::format("{}\n", message);
  report += fmt::format("  observed: {}\n  expected: {}", observed, expected);
  return report;
}

}  // namespace live

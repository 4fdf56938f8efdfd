// The registry's rows as GoogleTest tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live/case.h"

namespace live {

/// The test suite name every case is registered under.
inline constexpr std::string_view kSuiteName = "live";

/// What is wrong with the registry `cases`, each with what to do about it:
/// rows out of name order or twice, and cases LIVE_CASE defined in this
/// program that have no row. Empty when nothing is.
std::vector<std::string> registry_errors(std::span<const CaseEntry> cases);

class SuiteRun;

/// Registers every case of `run` with GoogleTest, in table order, each run
/// in a case context of its own (case_context.h) that holds `run`.
void register_cases(SuiteRun& run);

}  // namespace live

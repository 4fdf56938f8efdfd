// The registry's rows as GoogleTest tests.
#pragma once

#include <span>
#include <string_view>

#include "live/case.h"

namespace live {

/// The test suite name every case is registered under.
inline constexpr std::string_view kSuiteName = "live";

/// Registers every case with GoogleTest, in table order, each run in a case
/// context of its own (case_context.h).
void register_cases(std::span<const CaseEntry> cases);

}  // namespace live

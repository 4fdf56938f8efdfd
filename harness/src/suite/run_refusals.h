// Runs that would pass without testing anything, refused before any case
// runs: a filter that selects nothing, a repeat count of 0, and a sharded
// run of the one case ctest runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "live/case.h"

namespace live {

/// Where GoogleTest's repeat count came from and as it was written
/// ("GTEST_REPEAT", "0"), should it be 0.
using RepeatSource = std::pair<std::string, std::string>;

/// What the run is refused with (after the program's name), if it is:
/// `filter` as given and `widened` as GoogleTest runs it, `repeat` as
/// GoogleTest read it (`repeat_source`, unless a flag file gave it),
/// `shards` from GTEST_TOTAL_SHARDS and `single_case` the one case the
/// filter selects, if it selects one.
std::optional<std::string> run_refusal(std::string_view program, std::span<const CaseEntry> cases,
                                       std::string_view filter, std::string_view widened, int repeat,
                                       const RepeatSource& repeat_source, bool flag_file, long shards,
                                       std::string_view single_case);

/// GTEST_TOTAL_SHARDS as a number; 1 when it is unset or not a number.
long shard_total();

}  // namespace live

#include "suite/run_refusals.h"

#include <cstdlib>

#include <fmt/format.h>

#include "suite/selection.h"

namespace live {

long shard_total() {
  const char* text = std::getenv("GTEST_TOTAL_SHARDS");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const long total = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && total > 1 ? total : 1;
}

std::optional<std::string> run_refusal(std::string_view program, std::span<const CaseEntry> cases,
                                       std::string_view filter, std::string_view widened, int repeat,
                                       const RepeatSource& repeat_source, bool flag_file, long shards,
                                       std::string_view single_case) {
  if (selected_count(widened, cases) == 0) {
    // A run of nothing would pass; a sharded run whose share is empty is fine.
    return fmt::format("the filter '{}' selects none of the {} cases (see --gtest_list_tests)", filter, cases.size());
  }
  if (repeat == 0) {
    // Repeated no times, the selected cases would not run, and the run would pass.
    // A count seen nowhere here came from a --gtest_flagfile.
    const bool seen = !repeat_source.second.empty() && !flag_file;
    return fmt::format("the repeat count '{}' ({}) runs none of the {} cases (give 1 or more, or -1 for ever)",
                       seen ? repeat_source.second : "0",
                       seen ? repeat_source.first : "--gtest_repeat, GTEST_REPEAT or a flag file", cases.size());
  }
  if (!single_case.empty() && shards > 1) {
    // GoogleTest would shard the one selected case: every share but one
    // would be empty and pass. That is how ctest, which runs each case on
    // its own, would shard.
    return fmt::format(
        "GTEST_TOTAL_SHARDS={} splits the selected cases between {} runs, but this run selects one case "
        "({}), as ctest runs every case: all runs but one would test nothing and pass. Shard ctest's tests "
        "instead (share k of {}: ctest -I k,,{} with GTEST_TOTAL_SHARDS unset), or run {} itself, without "
        "a filter, with GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX",
        shards, shards, single_case, shards, shards, program);
  }
  return std::nullopt;
}

}  // namespace live

// The cases the golden suite registers and the golden files each reads: the
// one list the suite's own tests check the built suite against. Adding a
// case adds its row here (in name order).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace suite {

struct ExpectedCase {
  std::string_view name;
  std::vector<std::string_view> golden_files;  ///< in tests/golden/live, in the order the case reads them
};

inline const std::vector<ExpectedCase>& expected_cases() {
  static const std::vector<ExpectedCase> cases = {
      {"fork_invalid_src_id_rejected", {}},
      {"fork_no_context_exits_1", {}},
      {"golden_clear_psyche_none", {"clear_psyche_none.exitcode"}},
      {"golden_list_empty", {"list_empty.exitcode", "list_empty.stdout"}},
      {"golden_list_psyches_empty", {"list_psyches_empty.exitcode"}},
      {"golden_psyche_download_exists", {"psyche_download_exists.exitcode"}},
      {"golden_psyche_download_none", {"psyche_download_none.exitcode"}},
      {"golden_pulse_wait_too_short", {"pulse_wait_too_short.exitcode"}},
      {"golden_unknown_cmd", {}},
      {"pick_spec_all_online_agents_emits_all_live", {}},
      {"pick_spec_one_offline_agent_emits_auto", {}},
      {"pick_spec_resolve_invalid_id_returns_error", {}},
      {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", {}},
      {"pick_spec_zero_agents_emits_prompt_new", {}},
  };
  return cases;
}

/// The names alone, in order.
inline std::vector<std::string> expected_case_names() {
  std::vector<std::string> names;
  for (const ExpectedCase& c : expected_cases()) names.emplace_back(c.name);
  return names;
}

/// Every golden file some case reads.
inline std::vector<std::string> expected_golden_files() {
  std::vector<std::string> files;
  for (const ExpectedCase& c : expected_cases()) files.insert(files.end(), c.golden_files.begin(), c.golden_files.end());
  return files;
}

}  // namespace suite

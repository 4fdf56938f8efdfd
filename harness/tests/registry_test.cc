/*
 * Checks what registry_errors says about a list of rows, set against the cases defined in this
 * program. Three empty cases exist here, and each table row passes a list that is complete,
 * misordered, doubled or short of one.
 */
#include "suite/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace live {
namespace {

// A further LIVE_CASE here would need an entry in each list below, or it would be reported as
// lacking a row.
LIVE_CASE(alpha_case) {}
LIVE_CASE(beta_case) {}
LIVE_CASE(gamma_case) {}

// What a newcomer gets wrong when adding a case, each said with what to do.
TEST(Registry, NamesRowsOutOfOrderOrTwiceAndCasesWithoutARow) {
  struct Case {
    const char* name;
    std::vector<CaseEntry> rows;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"complete, in order", {LIVE_ENTRY(alpha_case), LIVE_ENTRY(beta_case), LIVE_ENTRY(gamma_case)}, {}},
      {"a row out of order",
       {LIVE_ENTRY(beta_case), LIVE_ENTRY(alpha_case), LIVE_ENTRY(gamma_case)},
       {"LIVE_ENTRY(alpha_case) stands after LIVE_ENTRY(beta_case) in the registry: rows go in ascending name order, "
        "so move it up to where its name sorts"}},
      {"a row twice",
       {LIVE_ENTRY(alpha_case), LIVE_ENTRY(alpha_case), LIVE_ENTRY(beta_case), LIVE_ENTRY(gamma_case)},
       {"LIVE_ENTRY(alpha_case) stands twice in the registry: remove one"}},
      {"a case without a row",
       {LIVE_ENTRY(alpha_case), LIVE_ENTRY(gamma_case)},
       {fmt::format("case beta_case ({}:{}) has no row in the registry, so it would never run: add "
                    "LIVE_ENTRY(beta_case) to the registry where its name sorts",
                    __FILE__, beta_case_span.start_line)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so one mistake must give exactly one message.
    EXPECT_EQ(registry_errors(c.rows), c.errors);
  }
}

}  // namespace
}  // namespace live

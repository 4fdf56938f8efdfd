/*
 * Counts how many of three fixed entries a filter selects once with_bare_case_names has widened
 * it, so that a filter may name a case with or without its live. prefix.
 */
#include "suite/selection.h"

#include <gtest/gtest.h>

#include <array>

namespace live {
namespace {

void a_case() {}

constexpr std::array kCases = {
    CaseEntry{"golden_list_empty", {}, &a_case},
    CaseEntry{"golden_list_psyches_empty", {}, &a_case},
    CaseEntry{"pick_spec_zero_agents_emits_prompt_new", {}, &a_case},
};

TEST(Selection, CountsWhatAFilterSelectsBareNamesIncluded) {
  struct Case {
    const char* filter;
    std::size_t selected;
  };
  // With nothing before the dash, as in "-", everything is selected; in ":-golden_list_empty" the
  // colon makes that part non-empty yet without a pattern, so nothing is.
  const Case cases[] = {
      {"*", 3},
      {"", 0},  // as GoogleTest reads it: no pattern at all
      {":", 0},
      {":-golden_list_empty", 0},
      {"-", 3},
      {"live.golden_list_empty", 1},
      {"golden_list_empty", 1},  // a bare case name
      {"golden_*", 2},
      {"live*", 3},  // still matches full names
      {"live.golden_list_?mpty", 1},
      {"golden_list_empty:pick_spec_*", 2},
      {"-golden_list_empty", 2},
      {"golden_*-*psyches*", 1},
      {"live.golden_list_emptyy", 0},  // a typo
      {"live.golden", 0},
      {"nothing*", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(selected_count(with_bare_case_names(c.filter), kCases), c.selected);
  }
  // Names without a dot gain a live. twin on both sides of the dash; b.c has one and stays single.
  EXPECT_EQ(with_bare_case_names("a:b.c-d"), "a:live.a:b.c-d:live.d");
}

}  // namespace
}  // namespace live

// Which cases a GoogleTest filter selects, so that a selection of nothing is
// an error instead of a green run that tested nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "live/case.h"

namespace live {

/// Whether `full_name` ("live.<case>") matches `filter` as GoogleTest reads
/// it: ':'-separated patterns with '*' and '?', those after the first '-'
/// excluding. An empty positive part selects everything when an excluding
/// part follows, and nothing when the filter is empty.
bool filter_matches(std::string_view filter, std::string_view full_name);

/// `filter` with every pattern that holds no '.' also tried as a case name
/// of the suite, so that `golden_list_empty` selects `live.golden_list_empty`.
std::string with_bare_case_names(std::string_view filter);

/// How many of `cases` `filter` selects, shards aside.
std::size_t selected_count(std::string_view filter, std::span<const CaseEntry> cases);

}  // namespace live

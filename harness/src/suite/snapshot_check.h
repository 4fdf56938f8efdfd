// The check of a case's whole output against its snapshot, after its own
// checks passed, and in update mode the blessing of a new one, written only
// once the case run again gives the same output.
#pragma once

#include <functional>
#include <string_view>

namespace live {

/// After a case's own checks passed: the case's whole output (its last run)
/// against its snapshot, when the settings ask for it. In update mode a
/// differing or missing snapshot is written instead, but only after
/// `run_again` (which runs the case's body once more) has given the same
/// output as many times as the settings ask.
void check_snapshot(std::string_view case_name, const std::function<void()>& run_again);

}  // namespace live

// What the suite says once every case has run: where the failed cases'
// output is, the golden files nothing read, and, after --update-golden,
// what was rewritten and what was not.
#pragma once

#include <filesystem>
#include <vector>

namespace live {

class SuiteRun;

/// The files in the golden directory that no case of `run` has read so far.
std::vector<std::filesystem::path> unread_golden_files(const SuiteRun& run);

/// Prints the end of `run` to stdout, GoogleTest's own summary done;
/// `result` is what RUN_ALL_TESTS returned, `whole` whether the run ran
/// cases unsharded, so that golden files no case read can be named.
void print_run_summary(const SuiteRun& run, int result, bool whole);

}  // namespace live

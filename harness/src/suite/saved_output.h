// The full output of a failed case, saved where a person can read it: beside
// the report when there is one, else in a directory of this suite run's
// own under the temporary directory, of which only the last few are kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace live {

struct ProcessResult;

/// Saving a failed case's output may take this long, so that a case whose
/// run went to its deadline still ends before ctest's limit.
inline constexpr std::chrono::seconds kSaveBudget{10};

/// Chooses where this suite run saves output, from GoogleTest's
/// --gtest_output value: `<report stem>-output` beside a report file,
/// `vek-live-output/<program>` in a directory of reports (which several
/// suite programs may share), or, without a report, a run directory made on
/// first need (make_output_run_dir; `single_case` names the one case this
/// run selects, if it selects one). Called once, before any case runs.
void choose_saved_output_dir(std::string_view gtest_output, std::string_view program, std::string_view single_case);

/// Saves the full streams of `capture` as `<dir>/<case_name>.stdout` and
/// `.stderr` and says where, for the report of a failed case; or says why
/// they could not be saved.
std::string save_output(std::string_view case_name, const ProcessResult& capture);

/// Where save_output saved output in this suite run; empty when it saved none.
std::filesystem::path saved_output_dir();

}  // namespace live

// The full output of a failed case, saved where a person can read it: beside
// the report when there is one, else in a directory of this suite run's
// own under the temporary directory, of which only the last few are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace live {

struct ProcessResult;

/// Saving a failed case's output may take this long, so that a case whose
/// run went to its deadline still ends before ctest's limit.
inline constexpr std::chrono::seconds kSaveBudget{10};

/// Where one suite run saves the output of its failed cases. Used from
/// every thread that runs a case.
class SavedOutput {
 public:
  /// Chooses the place from GoogleTest's --gtest_output value:
  /// `<report stem>-output` beside a report file, `vek-live-output/<program>`
  /// in a directory of reports (which several suite programs may share),
  /// or, without a report, a run directory made on first need
  /// (make_output_run_dir; `single_case` names the one case this run
  /// selects, if it selects one).
  /// `limit` is the most saved in all (nullopt: no limit; see
  /// SuiteSettings::max_saved_output).
  SavedOutput(std::string_view gtest_output, std::string_view program, std::string_view single_case,
              std::optional<std::size_t> limit);
  SavedOutput(SavedOutput&& other) noexcept;
  SavedOutput& operator=(SavedOutput&&) = delete;

  /// Saves the streams of `capture` as `<dir>/<case_name>.stdout` and
  /// `.stderr`, whole or as far as the limit allows, and says where and how
  /// much, for the report of a failed case; or says why they could not be
  /// saved.
  std::string save(std::string_view case_name, const ProcessResult& capture);

  /// Where save() saved output; empty when it saved none.
  std::filesystem::path dir() const;

 private:
  /// The directory for saved output, as a base and the directories below it.
  std::pair<std::filesystem::path, std::filesystem::path> place();

  mutable std::mutex mutex_;
  /// Beside the report, when there is one: the report's directory, and the
  /// directories below it (made as needed, never through a link).
  std::filesystem::path report_dir_;
  std::filesystem::path beside_report_;
  /// The one case this run selects, if it selects one.
  std::string single_case_;
  /// Where place() last pointed, and what holds a run directory in use.
  std::filesystem::path saved_in_;
  std::shared_ptr<void> hold_;
  /// Why no directory could be made for saved output, once that is known: a
  /// lock held elsewhere is waited for once in a run, not once per case.
  std::string no_dir_because_;
  std::optional<std::size_t> limit_;
  /// What may still be saved, of limit_.
  std::size_t room_ = 0;
};

}  // namespace live

// The JSON or XML report that --gtest_output asks for, put in place only
// when it is whole: GoogleTest writes it to a temporary file of this run's
// own, and the suite puts it where it goes once every case has run. So an
// interrupted run leaves no report (or the last whole one), never an empty
// or half-written file; a report that cannot be written fails the run,
// saying why; and in a directory others may write to, a link planted where
// the report goes is replaced, never written through.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace live {

class ScratchFile;

class ReportFile {
 public:
  /// The report GoogleTest's --gtest_output value `output` asks for, of the
  /// program at `program`. In a directory of reports (`json:<dir>/`) a run
  /// of one case, `single_case`, names its report after it
  /// (`<program>.<case>.json`, replaced when the case runs again); any
  /// other run takes the first free name of `<program>.json`,
  /// `<program>_1.json`, ..., reserved as it is chosen. Directories the
  /// report goes in are made now.
  ReportFile(std::string_view output, std::string_view program, std::string_view single_case);
  /// Removes the temporary file, and a reserved name never written.
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  /// The --gtest_output to give GoogleTest: none when refused, since
  /// GoogleTest would abort on some of what is refused.
  std::string gtest_output() const { return refusal_.empty() ? gtest_output_ : std::string(); }

  /// Why no report can go where `output` says, known before any case runs;
  /// empty when it can.
  const std::string& refusal() const { return refusal_; }

  /// Puts the report GoogleTest wrote where it goes, after RUN_ALL_TESTS;
  /// says why when it could not.
  std::optional<std::string> finish();

 private:
  std::string gtest_output_;
  std::string refusal_;
  std::string format_;
  std::filesystem::path destination_;     ///< where the report goes; empty: GoogleTest writes, or not, as told
  std::unique_ptr<ScratchFile> written_;  ///< the temporary file GoogleTest writes it to
  std::filesystem::path reserved_;        ///< a name taken, empty, in a directory of reports
  int reserved_cleanup_ = -1;
  int made_dirs_cleanup_ = -1;  ///< the removal, on interruption, of the directories made for it
};

}  // namespace live

#include "suite/saved_output.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "suite/settings.h"
#include "system/files.h"
#include "system/home_dir.h"
#include "system/process.h"
#include "system/run_dirs.h"

namespace live {

namespace {

std::mutex capture_dir_mutex;
/// Beside the report, when there is one: the report's directory, and the
/// directories below it (made as needed, never through a link); chosen
/// before any case runs.
std::filesystem::path report_dir;
std::filesystem::path beside_report;
/// Where capture_dir() last pointed.
std::filesystem::path saved_in;
/// The one case this run selects, if it selects one.
std::string only_case;
/// Why no directory could be made for saved output, once that is known: a
/// lock held elsewhere is waited for once in a run, not once per case.
std::string no_dir_because;

/// The directory for saved output, as a base and the directories below it:
/// the one beside the report, or one made under the temporary directory the
/// first time it is needed.
std::pair<std::filesystem::path, std::filesystem::path> capture_dir() {
  std::lock_guard lock(capture_dir_mutex);
  if (!beside_report.empty()) {
    std::filesystem::create_directories(report_dir);
    saved_in = report_dir / beside_report;
    return {report_dir, beside_report};
  }
  // Old runs' directories are pruned within the budget for leftovers.
  if (saved_in.empty()) {
    if (!no_dir_because.empty()) throw std::runtime_error(no_dir_because);
    try {
      saved_in = make_output_run_dir(temp_root(), only_case, std::chrono::steady_clock::now() + kLeftoverBudget);
    } catch (const std::exception& e) {
      no_dir_because = e.what();
      throw;
    }
  }
  return {saved_in, {}};
}

}  // namespace

void choose_saved_output_dir(std::string_view gtest_output, std::string_view program, std::string_view single_case) {
  std::lock_guard lock(capture_dir_mutex);
  only_case = single_case;
  const auto colon = gtest_output.find(':');
  if (gtest_output.empty() || colon == std::string_view::npos) return;
  const std::filesystem::path report = std::filesystem::absolute(std::string(gtest_output.substr(colon + 1)));
  if (!report.has_filename()) {
    report_dir = report.parent_path();  // a directory of reports
    beside_report = std::filesystem::path("vek-live-output") / std::string(program);
  } else {
    report_dir = report.parent_path();
    beside_report = report.stem().string() + "-output";
  }
}

std::filesystem::path saved_output_dir() {
  std::lock_guard lock(capture_dir_mutex);
  return saved_in;
}

std::string save_output(std::string_view case_name, const ProcessResult& capture) {
  try {
    const auto [base, below] = capture_dir();
    const std::filesystem::path dir_path = below.empty() ? base : base / below;
    struct Stream {
      std::filesystem::path path;
      std::string_view bytes;
      std::size_t saved = 0;
    };
    Stream streams[] = {{dir_path / (std::string(case_name) + ".stdout"), capture.out.view()},
                        {dir_path / (std::string(case_name) + ".stderr"), capture.err.view()}};
    // The smaller stream first: it is whole even when the larger one is cut short.
    const bool err_first = streams[1].bytes.size() < streams[0].bytes.size();
    const Stream& first = streams[err_first ? 1 : 0];
    const Stream& second = streams[err_first ? 0 : 1];
    const NewFile files[] = {{first.path.filename().string(), first.bytes}, {second.path.filename().string(), second.bytes}};
    const std::vector<std::size_t> saved =
        save_new_files(base, below, files, std::chrono::steady_clock::now() + kSaveBudget);
    streams[err_first ? 1 : 0].saved = saved[0];
    streams[err_first ? 0 : 1].saved = saved[1];
    if (streams[0].saved == streams[0].bytes.size() && streams[1].saved == streams[1].bytes.size()) {
      return fmt::format("the tool's full output: {} ({} bytes), {} ({} bytes)", streams[0].path.string(),
                         streams[0].bytes.size(), streams[1].path.string(), streams[1].bytes.size());
    }
    return fmt::format("the tool's output, cut short after {} s of saving: {} ({} of {} bytes), {} ({} of {} bytes)",
                       kSaveBudget.count(), streams[0].path.string(), streams[0].saved, streams[0].bytes.size(),
                       streams[1].path.string(), streams[1].saved, streams[1].bytes.size());
  } catch (const std::exception& e) {
    return fmt::format("the tool's full output could not be saved: {}", e.what());
  }
}

}  // namespace live

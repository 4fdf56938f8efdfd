/*
 * Writes the captured stdout and stderr of failed cases to disk, within a limit shared by the run,
 * and words the result for the report. The constructor settles whether files go beside a report;
 * if not, the first save() makes a run directory through place() and later ones reuse it. save()
 * gets the directory, reserves bytes from room_, then writes. Cases may save at once: mutex_
 * guards the directory state and room_, but is not held while files are written.
 */
#include "suite/saved_output.h"

#include <algorithm>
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

SavedOutput::SavedOutput(std::string_view gtest_output, std::string_view program, std::string_view single_case,
                         std::optional<std::size_t> limit)
    : single_case_(single_case), limit_(limit), room_(limit.value_or(0)) {
  // With "xml:out/live.xml" the part after the colon gives a report_dir_ ending in out and a
  // beside_report_ of "live-output". Without a colon both stay empty, which place() takes as no
  // report.
  const auto colon = gtest_output.find(':');
  if (gtest_output.empty() || colon == std::string_view::npos) return;
  const std::filesystem::path report = std::filesystem::absolute(std::string(gtest_output.substr(colon + 1)));
  report_dir_ = report.parent_path();
  // A trailing slash leaves no filename: for "xml:out/" the parent path is out itself, so the
  // program's directory goes inside it.
  if (!report.has_filename()) {
    // A directory of reports.
    beside_report_ = std::filesystem::path(kTempNames.home() + "output") / std::string(program);
  } else {
    beside_report_ = report.stem().string() + "-output";
  }
}

// A mutex cannot be moved, so the new object gets its own. The other's is not locked here, so move
// only before threads share it.
SavedOutput::SavedOutput(SavedOutput&& other) noexcept
    : report_dir_(std::move(other.report_dir_)),
      beside_report_(std::move(other.beside_report_)),
      single_case_(std::move(other.single_case_)),
      saved_in_(std::move(other.saved_in_)),
      hold_(std::move(other.hold_)),
      no_dir_because_(std::move(other.no_dir_because_)),
      limit_(other.limit_),
      room_(other.room_) {}

std::pair<std::filesystem::path, std::filesystem::path> SavedOutput::place() {
  std::lock_guard lock(mutex_);
  if (!beside_report_.empty()) {
    std::filesystem::create_directories(report_dir_);
    saved_in_ = report_dir_ / beside_report_;
    return {report_dir_, beside_report_};
  }
  // Old runs' directories are pruned within the budget for leftovers.
  if (saved_in_.empty()) {
    if (!no_dir_because_.empty()) throw std::runtime_error(no_dir_because_);
    try {
      // Made under the lock, so that cases failing together get one directory: the second waits,
      // then finds saved_in_ set.
      OutputRunDir made = make_output_run_dir(temp_root(), kTempNames, single_case_,
                                              std::chrono::steady_clock::now() + kLeftoverBudget);
      saved_in_ = std::move(made.path);
      hold_ = std::move(made.hold);
    } catch (const std::exception& e) {
      no_dir_because_ = e.what();
      throw;
    }
  }
  return {saved_in_, {}};
}

std::filesystem::path SavedOutput::dir() const {
  std::lock_guard lock(mutex_);
  return saved_in_;
}

std::string SavedOutput::save(std::string_view case_name, const ProcessResult& capture) {
  try {
    // place() has released mutex_ when it returns; std::mutex is not recursive, so the lock taken
    // further down depends on that.
    const auto [base, below] = place();
    const std::filesystem::path dir_path = below.empty() ? base : base / below;
    struct Stream {
      std::filesystem::path path;
      std::string_view bytes;
      std::size_t planned = 0;  ///< what the limits let be saved
      std::size_t saved = 0;
    };
    Stream streams[] = {{dir_path / (std::string(case_name) + ".stdout"), capture.out.view()},
                        {dir_path / (std::string(case_name) + ".stderr"), capture.err.view()}};
    // The smaller stream first: it is whole even when the larger one is cut short.
    const bool err_first = streams[1].bytes.size() < streams[0].bytes.size();
    Stream& first = streams[err_first ? 1 : 0];
    Stream& second = streams[err_first ? 0 : 1];
    {
      // Taken before writing, so that cases saving at once share the room.
      std::lock_guard lock(mutex_);
      // With a limit of 100 bytes, 10 on stderr and 60 on stdout, stderr gets min(10, 25, 100) =
      // 10 and stdout min(60, 25, 90) = 25, leaving 65. Room is not given back when less is
      // written than planned. Without a limit room_ is 0 and is not consulted.
      for (Stream* stream : {&first, &second}) {
        stream->planned = limit_ ? std::min({stream->bytes.size(), *limit_ / 4, room_}) : stream->bytes.size();
        room_ -= limit_ ? stream->planned : 0;
      }
    }
    const NewFile files[] = {{first.path.filename().string(), first.bytes.substr(0, first.planned)},
                             {second.path.filename().string(), second.bytes.substr(0, second.planned)}};
    const std::vector<std::size_t> saved =
        save_new_files(base, below, files, std::chrono::steady_clock::now() + kSaveBudget);
    // The results are read in the order of files, smaller stream first, not in the order of
    // streams.
    first.saved = saved[0];
    second.saved = saved[1];
    const auto whole = [](const Stream& stream) { return stream.saved == stream.bytes.size(); };
    if (whole(streams[0]) && whole(streams[1])) {
      return fmt::format("the tool's full output: {} ({} bytes), {} ({} bytes)", streams[0].path.string(),
                         streams[0].bytes.size(), streams[1].path.string(), streams[1].bytes.size());
    }
    // Falling short of the planned bytes is put down to time, even if the limit cut a stream too.
    // Otherwise the limit did it, so limit_ has a value where it is read below: without one,
    // planned is the full size.
    const bool out_of_time = first.saved < first.planned || second.saved < second.planned;
    const std::string why = out_of_time ? fmt::format("cut short after {} s of saving", kSaveBudget.count())
                                        : fmt::format(
                                              "saved from the beginning as far as the limit on saved output allows "
                                              "(--max-saved-output, {} in a run, a quarter of it for a stream)",
                                              describe_size(*limit_));
    return fmt::format("the tool's output, {}: {} ({} of {} bytes), {} ({} of {} bytes)", why, streams[0].path.string(),
                       streams[0].saved, streams[0].bytes.size(), streams[1].path.string(), streams[1].saved,
                       streams[1].bytes.size());
  } catch (const std::exception& e) {
    return fmt::format("the tool's full output could not be saved: {}", e.what());
  }
}

}  // namespace live

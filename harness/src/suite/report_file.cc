#include "suite/report_file.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/files.h"
#include "system/interrupt_cleanup.h"
#include "system/replace_files.h"

namespace live {
namespace {

/// Removes `path` if it is still an empty file: a name reserved, never written.
void remove_if_empty(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)) &&
      std::filesystem::file_size(path, error) == 0 && !error) {
    std::filesystem::remove(path, error);
  }
}

/// Whether the report takes the place of what is at `path` (nothing, a
/// file, or anything at all in a directory others may write to, where it
/// may have been planted) rather than being written through it (a device,
/// a pipe or a link of the user's own, such as /dev/stdout).
bool takes_the_place(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
  if (error || type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular) {
    return true;
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::filesystem::perms perms = std::filesystem::status(dir, error).permissions();
  using std::filesystem::perms::group_write, std::filesystem::perms::others_write;
  return error || (perms & (group_write | others_write)) != std::filesystem::perms::none;
}

}  // namespace

ReportFile::ReportFile(std::string_view output, std::string_view program, std::string_view single_case)
    : gtest_output_(output) {
  const std::size_t colon = output.find(':');
  format_ = std::string(output.substr(0, colon));
  if (output.empty()) return;
  if (format_ != "json" && format_ != "xml") {
    // GoogleTest would only warn, and the run would pass without its report.
    refusal_ = fmt::format("the report '{}' asks for a format other than json or xml", output);
    return;
  }
  if (colon == std::string_view::npos) {
    destination_ = fmt::format("test_detail.{}", format_);  // GoogleTest's name, in the working directory
  } else {
    const std::string_view text = output.substr(colon + 1);
    if (text.empty()) {
      refusal_ = fmt::format(
          "the report '{}' names no file: give {}:<file>, or {}:<directory>/ for a report named "
          "after the run",
          output, format_, format_);
      return;
    }
    const bool in_directory = text.ends_with('/') || text.ends_with('\\');
    const std::filesystem::path named = std::string(text);
    const std::filesystem::path dir = in_directory ? named : named.parent_path();
    std::error_code error;
    // The directories this run makes for it, deepest first: an interrupted
    // run, which writes no report, leaves them as it found them (removed if
    // still empty).
    std::vector<std::filesystem::path> made;
    std::error_code unknown;  // a directory whose being there is unknown is taken as there
    for (std::filesystem::path missing = dir.empty() ? dir : std::filesystem::absolute(dir, unknown);
         !unknown && !missing.empty() && !std::filesystem::exists(std::filesystem::symlink_status(missing, unknown));
         missing = missing.parent_path()) {
      made.push_back(missing);
      if (missing == missing.parent_path()) break;
    }
    if (!dir.empty()) std::filesystem::create_directories(dir, error);
    if (error) {
      refusal_ = fmt::format("cannot make the report's directory {}: {}", dir.string(), error.message());
      return;
    }
    if (!made.empty()) {
      auto held = cleanup_lock();
      made_dirs_cleanup_ =
          track_cleanup([made](LastRemovals& last) { last.insert(last.end(), made.begin(), made.end()); }, held);
    }
    if (!in_directory) {
      destination_ = named;
      if (std::filesystem::is_directory(named, error)) {
        refusal_ = fmt::format("the report {} is a directory: end it with '/' for a report named after the run in it",
                               named.string());
        return;
      }
    } else {
      // Where runs share a directory (ctest runs every case alone, and
      // several at once with -j), each would otherwise take the program's
      // name, and the last one to finish would be the only report left.
      const std::string stem = std::filesystem::path(std::string(program)).stem().string();
      if (!single_case.empty()) destination_ = dir / fmt::format("{}.{}.{}", stem, single_case, format_);
      for (int n = 0; destination_.empty() && n < 10000; ++n) {
        const std::filesystem::path name =
            dir / (n == 0 ? fmt::format("{}.{}", stem, format_) : fmt::format("{}_{}.{}", stem, n, format_));
        try {
          // Registered as it is made: an interruption must not leave it empty.
          auto held = cleanup_lock();
          if (!create_new_file(name)) continue;
          destination_ = reserved_ = name;
          reserved_cleanup_ = track_cleanup([name](LastRemovals&) { remove_if_empty(name); }, held);
        } catch (const std::system_error& e) {
          refusal_ = fmt::format("the report cannot be written: {}", e.what());
          return;
        }
      }
      if (destination_.empty()) {
        refusal_ = fmt::format("the report cannot be written: {} holds {}.{} to {}_9999.{} already", dir.string(), stem,
                               format_, stem, format_);
        return;
      }
    }
  }
  try {
    written_ = std::make_unique<ScratchFile>("vek-report", "." + format_);
  } catch (const std::system_error&) {
    // No temporary directory (every case fails, saying so): GoogleTest
    // writes the report where it goes itself.
  }
  gtest_output_ = fmt::format("{}:{}", format_, (written_ ? written_->path() : destination_).string());
}

ReportFile::~ReportFile() {
  if (reserved_cleanup_ >= 0) untrack_cleanup(reserved_cleanup_);
  if (made_dirs_cleanup_ >= 0) untrack_cleanup(made_dirs_cleanup_);
  if (!reserved_.empty()) remove_if_empty(reserved_);
}

std::optional<std::string> ReportFile::finish() {
  if (!written_) return std::nullopt;
  std::string bytes;
  try {
    bytes = written_->read();
  } catch (const std::system_error& e) {
    return fmt::format("the report {} is not written: {}", destination_.string(), e.what());
  }
  written_.reset();
  // A short write goes unsaid in GoogleTest: the report must end as it always does.
  const std::string_view end = format_ == "json" ? "}" : "</testsuites>";
  const std::size_t last = bytes.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || !std::string_view(bytes).substr(0, last + 1).ends_with(end)) {
    return fmt::format(
        "the report {} is not written: GoogleTest wrote only {} bytes of it to a temporary file (is "
        "the temporary directory's disk full?)",
        destination_.string(), bytes.size());
  }
  try {
    if (takes_the_place(destination_)) {
      replace_file(destination_, bytes);
    } else {
      write_file(destination_, bytes);
    }
  } catch (const std::system_error& e) {
    return fmt::format("the report {} is not written: {}", destination_.string(), e.what());
  }
  return std::nullopt;
}

}  // namespace live

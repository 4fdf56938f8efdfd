/*
 * Tracks which golden files the running case read and, in update mode, queues its rewrites in the
 * case's context instead of touching the disk. hold_golden_write fills that queue,
 * held_golden_bytes looks into it, and write_golden_files takes a list of such writes, replaces
 * the files together and then reports them to the run.
 */
#include "suite/golden_update.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "live/check.h"
#include "suite/command_line.h"
#include "suite/suite_run.h"
#include "system/files.h"
#include "system/replace_files.h"

namespace live {

void record_golden_read(std::string_view file_name) {
  CaseContext& context = current_case();
  if (SuiteRun* run = current_run()) run->note_golden_read(file_name);
  std::vector<std::string>& files = context.golden_files;
  if (std::find(files.begin(), files.end(), file_name) == files.end()) files.emplace_back(file_name);
  // RecordProperty keeps the last value for a key, so each read records the whole list again:
  // "a.txt", then "a.txt b.txt".
  if (testing::UnitTest::GetInstance()->current_test_info() != nullptr)
    testing::Test::RecordProperty("golden_files", fmt::format("{}", fmt::join(files, " ")));
}

bool updating() {
  const SuiteRun* run = current_run();
  return run != nullptr && run->updating() && !current_case().rerunning;
}

void hold_golden_write(const std::filesystem::path& path, std::string_view bytes, std::string change,
                       std::string changed_lines, std::source_location where) {
  // Held writes are the case's, written when it ends on its own thread: one
  // held on another would be lost, and the update would pass without it.
  if (current_case().run == nullptr) {
    fail(fmt::format("{} differs, and --update-golden rewrites golden files only from the thread that runs the case, "
                     "not from a thread of the case's own: check it there",
                     path.string()),
         where);
  }
  std::vector<HeldGoldenWrite>& held = current_case().golden_writes;
  HeldGoldenWrite write{path, std::string(bytes), std::move(change), std::move(changed_lines)};
  const auto same = std::find_if(held.begin(), held.end(), [&](const HeldGoldenWrite& w) { return w.path == path; });
  // One entry per path: a second hold replaces the first in place, so the last bytes win.
  if (same != held.end()) {
    *same = std::move(write);
  } else {
    held.push_back(std::move(write));
  }
}

// Null when nothing is held for the path. The pointer leads into golden_writes, so a later
// hold_golden_write can change or invalidate what it points to.
const std::string* held_golden_bytes(const std::filesystem::path& path) {
  for (const HeldGoldenWrite& w : current_case().golden_writes) {
    if (w.path == path) return &w.bytes;
  }
  return nullptr;
}

void write_golden_files(std::vector<HeldGoldenWrite> writes, std::source_location where) {
  std::vector<FileReplacement> files;
  for (const HeldGoldenWrite& write : writes) files.push_back({write.path, write.bytes});
  try {
    // Directories already made stay if a later step throws. Errors from std::filesystem derive
    // from std::system_error, so the catch below takes them too.
    for (const HeldGoldenWrite& write : writes) std::filesystem::create_directories(write.path.parent_path());
    replace_files(files);
  } catch (const std::system_error& e) {
    std::vector<std::string> paths;
    for (const HeldGoldenWrite& write : writes) paths.push_back(write.path.string());
    fail(fmt::format("cannot update {}: {}", fmt::join(paths, ", "), e.code().message()), where);
  }
  std::vector<GoldenUpdate> updates;
  for (HeldGoldenWrite& write : writes) {
    updates.push_back({write.path, std::move(write.change), std::move(write.changed_lines)});
  }
  // Comes after the replacement, so a failed one is not noted.
  if (SuiteRun* run = current_case().run) run->note_updates(std::move(updates));
}

std::string bless_line() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const SuiteSettings& settings = case_settings();
  if (settings.program.empty() || test == nullptr) return "";
  // For test Help of suite Cli the filter becomes --gtest_filter=Cli.Help, which limits the
  // rewrite to that case.
  return "\nto bless this output: " +
         suite_command_line(settings, {"--update-golden",
                                       fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())});
}

}  // namespace live

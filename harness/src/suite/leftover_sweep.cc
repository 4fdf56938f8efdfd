/*
 * Removes leftover homes on a background thread while the cases run. The constructor starts the
 * thread; finish() stops and joins it, then words the result. result_ is read only after the join,
 * so it needs no lock.
 */
#include "suite/leftover_sweep.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "suite/settings.h"
#include "system/files.h"

namespace live {

LeftoverSweeper::LeftoverSweeper() {
  std::filesystem::path root;
  try {
    root = temp_root();
  } catch (const std::system_error&) {
    return;  // no temporary directory: no leftovers, and each case says why it fails
  }
  root_ = utf8_of(root);
  started_ = std::chrono::steady_clock::now();
  // The deadline gets the address of stop_, through which finish() cuts the sweep short before the
  // budget ends.
  const RemovalDeadline until(started_ + kLeftoverBudget, &stop_);
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([this, root, until, ended = std::move(ended)]() mutable {
    result_ = remove_leftover_homes(root, kTempNames, until);
    ended.set_value();
  });
}

LeftoverSweeper::~LeftoverSweeper() { finish(); }

std::string LeftoverSweeper::finish() {
  if (!thread_.joinable()) return "";
  // Counted from the start: a run that ends after 30 ms waits up to 70 ms more, one that took 2 s
  // does not wait here.
  ended_.wait_until(started_ + kLeftoverSlice);
  stop_ = true;
  thread_.join();
  if (result_.found == 0) return "";
  if (result_.removed == result_.found && !result_.unfinished) {
    return fmt::format("leftovers of ended suites in {}: {} found and removed", root_, result_.found);
  }
  return fmt::format(
      "leftovers of ended suites in {}: {} found, {} removed in full; {}what is left goes on a later run", root_,
      result_.found, result_.removed, result_.unfinished ? "the sweep stopped before it was done, and " : "");
}

}  // namespace live

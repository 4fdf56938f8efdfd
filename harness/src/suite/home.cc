/*
 * Gives a case a temporary home directory and notes in the case's context that it was made and, on
 * destruction, whether it was kept or could not be removed.
 */
#include "live/home.h"

#include <utility>

#include "suite/case_context.h"
#include "suite/settings.h"
#include "system/home_dir.h"
#include "system/process.h"

namespace live {

IsolatedHome::IsolatedHome() : dir_(std::make_unique<HomeDir>(kTempNames, current_case().keep_homes)) {
  // The path stays listed after the home is gone, so readers of homes_made must check that it
  // still exists.
  current_case().homes_made.push_back(dir_->path());  // a snapshot shows it as [HOME]
}

IsolatedHome::IsolatedHome(IsolatedHome&& other) noexcept = default;

IsolatedHome::~IsolatedHome() {
  if (!dir_) return;  // moved from
  if (dir_->kept()) {
    current_case().homes_kept.push_back(dir_->path());
    return;
  }
  if (std::optional<std::string> left = dir_->remove()) current_case().homes_left_behind.push_back(std::move(*left));
}

const std::filesystem::path& IsolatedHome::path() const { return dir_->path(); }

long long suite_process_id_for_tool() {
  current_case().pid_given_to_tool = true;
  return static_cast<long long>(current_process_id());
}

}  // namespace live

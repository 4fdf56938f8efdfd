/*
 * Works out the names of saved-output directories from a list of names alone, without touching the
 * file system. The constructor sorts that list into run numbers and one case's directories. From
 * these, candidate offers names past the newest, and runs_to_prune, told which name was made,
 * lists the runs that fall out of the kept ones.
 */
#include "system/run_dirs.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace live {
namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kCasePrefix = "case-";

/// The number after `stem` in `name` ("run-12" after "run-"), when that is all there is.
std::optional<unsigned long> number_after(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() == stem.size()) return std::nullopt;
  unsigned long n = 0;
  const auto [end, ec] = std::from_chars(name.data() + stem.size(), name.data() + name.size(), n);
  // from_chars stops at the first character that is no digit, so "run-12x" parses as 12 and is
  // refused only because `end` falls short; a number too big for unsigned long is refused through
  // `ec`.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

}  // namespace

RunDirNames::RunDirNames(std::span<const std::string> names_in_base, std::string_view single_case)
    : stem_(single_case.empty() ? std::string(kRunPrefix) : fmt::format("{}{}.", kCasePrefix, single_case)) {
  unsigned long newest = 0;
  for (const std::string& name : names_in_base) {
    if (const std::optional<unsigned long> run = number_after(name, kRunPrefix)) runs_.push_back(*run);
    if (single_case.empty()) continue;
    const std::optional<unsigned long> n = number_after(name, stem_);
    // Unnumbered, as older suites named it: an earlier run's too.
    if (n || name == std::string_view(stem_).substr(0, stem_.size() - 1)) earlier_of_case_.push_back(name);
    if (n) newest = std::max(newest, *n);
  }
  std::sort(runs_.rbegin(), runs_.rend());
  // Runs 4 and 7 give 8; with nothing numbered found, either kind starts at 1.
  next_ = (single_case.empty() ? (runs_.empty() ? 0 : runs_.front()) : newest) + 1;
}

std::string RunDirNames::candidate(unsigned long attempt) const { return fmt::format("{}{}", stem_, next_ + attempt); }

std::vector<std::string> RunDirNames::runs_to_prune(std::string_view made) const {
  std::vector<unsigned long> numbers = runs_;
  // Goes in front without a new sort, as candidate's numbers lie above those found: with 7, 6, 5
  // there and "run-8" made, only "run-5" is pruned.
  if (const std::optional<unsigned long> n = number_after(made, kRunPrefix)) numbers.insert(numbers.begin(), *n);
  std::vector<std::string> prune;
  for (std::size_t i = kKeptOutputRuns; i < numbers.size(); ++i) {
    prune.push_back(fmt::format("{}{}", kRunPrefix, numbers[i]));
  }
  return prune;
}

}  // namespace live

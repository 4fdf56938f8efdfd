// The suite's run-time settings, fixed by its command line and environment
// before the first case runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live {

/// Below ctest's limit for one case, so that the suite's own clean-up runs first.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
/// How long output pipes may stay open after the tool has exited.
inline constexpr std::chrono::milliseconds kOutputGrace{1000};

struct SuiteSettings {
  /// The longest one run of the tool may take; nullopt: no limit.
  std::optional<std::chrono::seconds> timeout = kDefaultTimeout;
  /// Keep every home instead of removing it, and name it with its case.
  bool keep_homes = false;
  /// Where a failed case's full output goes; empty: a fresh directory under
  /// the temporary directory, made on first need.
  std::filesystem::path capture_dir;
};

const SuiteSettings& suite_settings();
/// Called once, before any case runs.
void set_suite_settings(SuiteSettings settings);

/// A timeout in whole seconds, "0" meaning no limit. nullopt with `error`
/// set for anything else.
std::optional<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text, std::string* error);

}  // namespace live

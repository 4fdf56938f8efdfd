// A stand-in vek for proving that the suite catches faults. By default it
// keeps the contract the golden cases check; FAKE_VEK_FAULT=<name> makes it
// break exactly one thing. It also checks the fixtures the suite gave it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fake {

/// What the fake was started with.
struct Invocation {
  std::string argv0;
  std::vector<std::string> args;  ///< after "live"
  std::string fault;              ///< FAKE_VEK_FAULT, empty for none
  std::string golden_dir;         ///< FAKE_VEK_GOLDEN_DIR
};

/// The value of environment variable `name`, or "" when it is unset.
std::string env(const char* name);

/// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

/// Compares what the suite prepared (settings, environment, working
/// directory, every file in the home) with what the case should have
/// prepared. Returns one line per difference.
std::vector<std::string> check_fixtures(const Invocation& call);

}  // namespace fake

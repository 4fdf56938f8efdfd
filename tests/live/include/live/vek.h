// The tool under test, `vek live`: which vek runs, the command every case
// starts from, and the home it expects.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "live/case.h"
#include "live/home.h"
#include "live/tool.h"

namespace live {

/// The vek built for the suite (or named when it was built), as the suite's
/// programs see it; fixed when they are built.
extern const std::string_view kDefaultToolPath;

/// What --help adds about choosing the vek to test.
inline constexpr std::string_view kToolHelp =
    "\nEnvironment:\n"
    "  VEK_BINARY\n"
    "      The vek to test (default: the one built next to this suite).\n";

/// The tool under test: VEK_BINARY when it is set, else kDefaultToolPath.
/// Worked out on first use and kept, like the rest of the suite's settings.
std::string tool_binary();

/// tool_binary()'s rule for a VEK_BINARY value (nullopt: unset), seen from
/// working directory `cwd`. A value is bytes, used as given (empty included),
/// except that a relative path, a bare name included, is made absolute
/// against `cwd`, so that it names the same file from a case's project
/// directory. There is no PATH search.
std::string tool_binary_from(std::optional<std::string_view> vek_binary, const std::filesystem::path& cwd);

/// The text of `.claude/settings.json` for tool path `tool`: backslashes become
/// forward slashes, then the path goes in verbatim.
std::string settings_text(std::string_view tool);

/// Creates a home holding only `.claude/settings.json` for tool_binary().
/// Throws std::system_error / std::filesystem::filesystem_error on failure,
/// after removing what it created.
IsolatedHome make_home();

/// The process entry of a golden suite of `vek live` cases: fixes
/// tool_binary() against the directory the suite starts in, then hands
/// `cases` to run_suite with kToolHelp.
int run_vek_suite(int argc, char** argv, std::span<const CaseEntry> cases);

/// `tool_binary() live` with HOME and USERPROFILE set to `home_path` and
/// KIV_HOME to `home_path/.kiv`, run in `home_path` unless the case sets
/// another working directory.
ToolCommand live_command(const std::filesystem::path& home_path);

/// `<home>/repo`, created; the project directory that fork, list and
/// pick-spec runs work in.
std::filesystem::path make_project_dir(const IsolatedHome& home);

/// Runs `command`; a run error fails the case with `message` and the error.
ToolOutput run_or_fail(const ToolCommand& command, std::string_view message,
                       std::source_location where = std::source_location::current());

}  // namespace live

#include "live/vek.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "live/check.h"

#include "system/environment.h"
#include "system/files.h"

namespace live {

std::string tool_binary_from(std::optional<std::string_view> vek_binary, const std::filesystem::path& cwd) {
  if (!vek_binary) return std::string(kDefaultToolPath);
  const std::string value(*vek_binary);
  // A bare name too, so that every case runs the same file, wherever its
  // working directory is.
  if (!value.empty() && path_from_utf8(value).is_relative()) return utf8_of(cwd / path_from_utf8(value));
  return value;
}

std::string tool_binary() {
  // Once: the suite never changes its own environment or working directory.
  static const std::string binary = [] {
    const std::optional<std::string> value = environment_value("VEK_BINARY");
    std::error_code ignored;  // without a working directory only absolute paths are left
    return tool_binary_from(value ? std::optional<std::string_view>(*value) : std::nullopt,
                            std::filesystem::current_path(ignored));
  }();
  return binary;
}

int run_vek_suite(int argc, char** argv, std::span<const CaseEntry> cases) {
  tool_binary();  // resolved now, against the directory the suite starts in
  static constexpr std::string_view kToolEnvironment[] = {"VEK_BINARY"};
  return run_suite(argc, argv, cases, kToolHelp, kToolEnvironment);
}

std::string settings_text(std::string_view tool) {
  std::string p(tool);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fmt::format(R"({{"env":{{"VEK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", p, p);
}

IsolatedHome make_home() {
  IsolatedHome home;
  // The home is new and empty: one mkdir makes `.claude`.
  const std::filesystem::path claude = home.path() / ".claude";
  std::error_code error;
  if (!std::filesystem::create_directory(claude, error) && (error || !std::filesystem::is_directory(claude))) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    throw std::system_error(error, "cannot create " + claude.string());
  }
  write_file(home.path() / ".claude" / "settings.json", settings_text(tool_binary()));
  return home;
}

ToolCommand live_command(const std::filesystem::path& home_path) {
  ToolCommand command(tool_binary());
  // In its home unless the case names a project directory: never in the
  // suite's own, where the tool would read whatever project the suite was
  // started from, and write where no snapshot looks.
  command.add_arg("live")
      .set_working_dir(home_path)
      .set_env("HOME", home_path.string())
      .set_env("USERPROFILE", home_path.string())
      .set_env("KIV_HOME", (home_path / ".kiv").string())
      .set_empty_program_hint("is VEK_BINARY set to nothing?");
  return command;
}

std::filesystem::path make_project_dir(const IsolatedHome& home) {
  std::filesystem::path repo = home.path() / "repo";
  std::filesystem::create_directories(repo);
  return repo;
}

ToolOutput run_or_fail(const ToolCommand& command, std::string_view message, std::source_location where) {
  return prepare(
      message, [&] { return command.run(); }, where);
}

}  // namespace live

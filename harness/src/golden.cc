/*
 * Reads a case's expected exit code and standard output from files named after it. The overloads
 * without a directory pass golden_dir() to those with one, and every read goes through
 * read_or_fail, which reports an unreadable file at the caller's source location.
 */
#include "live/golden.h"

#include <system_error>

#include <fmt/format.h>

#include "live/build_config.h"
#include "live/check.h"
#include "live/home.h"
#include "live/text.h"

namespace live {
namespace {

std::string read_or_fail(const std::filesystem::path& path, std::source_location where) {
  try {
    return read_file(path);
  } catch (const std::system_error& e) {
    // Uses the error code's message alone, since what() from read_file already names the path.
    fail(fmt::format("Failed to read {}: {}", path.string(), e.code().message()), where);
  }
}

}  // namespace

std::filesystem::path golden_dir() {
  return std::filesystem::path(build_config::kSourceDir) / "tests" / "golden" / "live";
}

int32_t read_golden_exitcode(std::string_view name, std::source_location where) {
  return read_golden_exitcode(golden_dir(), name, where);
}

std::string read_golden_stdout(std::string_view name, std::source_location where) {
  return read_golden_stdout(golden_dir(), name, where);
}

int32_t read_golden_exitcode(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  const std::filesystem::path path = dir / fmt::format("{}.exitcode", name);
  const std::string bytes = read_or_fail(path, where);
  if (!is_valid_utf8(bytes)) fail(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string()), where);
  // Trimming lets the file end in a newline: "3\n" gives 3.
  const std::string_view text = trim_unicode_white_space(bytes);
  std::string error;
  std::optional<int32_t> code = parse_i32(text, &error);
  if (!code) fail(fmt::format("{} (in {}: \"{}\")", error, path.string(), text), where);
  return *code;
}

// The bytes come back as stored, a final newline and ill-formed UTF-8 included.
std::string read_golden_stdout(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  return read_or_fail(dir / fmt::format("{}.stdout", name), where);
}

}  // namespace live

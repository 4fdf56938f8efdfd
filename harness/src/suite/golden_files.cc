/*
 * Classifies what stands at a golden file's path before it is read or overwritten, and turns a
 * failed read into a failed case. read_golden_file throws, while read_or_fail and refuse_irregular
 * catch that and word it through not_read, so both report a refused path in the same terms.
 */
#include "suite/golden_files.h"

#include <fmt/format.h>

#include "live/check.h"
#include "system/files.h"

namespace live {

bool something_at(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status looks at a link itself, so a dangling one counts; so does a path whose status
  // fails for a reason other than absence.
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

std::string read_golden_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::status(path, error).type();
  // A directory or a failed status goes on to read_file, whose error then gives the reason.
  if (!error && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
  }
  return read_file(path);
}

std::string not_read(const std::filesystem::path& path, const std::system_error& e) {
  // A refusal of our own says what it is; the system's error says its reason.
  const std::string why = e.code() == std::errc::invalid_argument ? "not a regular file" : e.code().message();
  return fmt::format("Failed to read {}: {}", path.string(), why);
}

void refuse_irregular(const std::filesystem::path& path, std::source_location where) {
  std::error_code error;
  if (!something_at(path) || std::filesystem::status(path, error).type() == std::filesystem::file_type::regular) return;
  try {
    read_golden_file(path);
  } catch (const std::system_error& e) {
    fail(not_read(path, e), where);
  }
}

std::string read_or_fail(const std::filesystem::path& path, std::source_location where) {
  try {
    return read_golden_file(path);
  } catch (const std::system_error& e) {
    fail(not_read(path, e), where);
  }
}

}  // namespace live

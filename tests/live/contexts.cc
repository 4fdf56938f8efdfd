/*
 * Locates an agent's stored context under a home, writes one there, and checks what files a run
 * left behind. write_stored_context gets its place from context_path, while the two checks take
 * whatever path the caller names and report a failure at the caller's source location.
 */
#include "live/contexts.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "live/check.h"
#include "live/home.h"
#include "system/files.h"

namespace live {

std::filesystem::path context_path(const std::filesystem::path& home, std::string_view id) {
  return home / ".kiv/psyches/tracked/agents" / id / "live_context.md";
}

void write_stored_context(const std::filesystem::path& home, std::string_view id, std::string_view bytes) {
  const std::filesystem::path path = context_path(home, id);
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

void check_file_holds(const std::filesystem::path& path, std::string_view expected, std::string_view message,
                      std::source_location where) {
  std::error_code error;
  // The overload taking `error` does not throw, so a missing path, a directory and a failed lookup
  // all end in the same report.
  if (!std::filesystem::is_regular_file(path, error)) {
    fail(fmt::format("{}\n  no file at {}", message, path.string()), where);
  }
  const std::string bytes = prepare(
      message, [&] { return read_file(path); }, where);
  check_bytes_eq(bytes, expected, fmt::format("{}\n  in {}", message, path.string()), where);
}

void check_no_file(const std::filesystem::path& path, std::string_view message, std::source_location where) {
  std::error_code error;
  // symlink_status: a dangling link is something at the path too.
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
  // Tested before `error`, which the library may set for a missing path as well.
  if (type == std::filesystem::file_type::not_found) return;
  if (error) {
    fail(fmt::format("{}\n  cannot tell whether {} is there: {}", message, path.string(), error.message()), where);
  }
  fail(fmt::format("{}\n  still there: {}", message, path.string()), where);
}

}  // namespace live

// POSIX: files by open directory, never written through a planted link
// (posix/files.cc).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live {

/// Creates `name` in the open directory `dir_fd` and writes exactly `bytes`;
/// fails if anything, a link included, already has that name, so nothing is
/// ever written through a planted link or into someone else's file.
/// `shown_as` names the file in errors. Writing stops at `until`, if given;
/// returns how many bytes were written. Throws std::system_error.
std::size_t write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& shown_as,
                              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

/// Opens directory `name` of `dir` with `flags` (O_NOFOLLOW among them), -1
/// with EXDEV when what it opened lies on another device than `dir`: a
/// mount point, as far as a device number can tell one.
int open_directory_on_same_device(int dir, const char* name, int flags);

}  // namespace live

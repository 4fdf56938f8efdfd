// What replace_files (replace_files.cc) asks of each system: a file written
// beside another, a second name for a file, a rename over one, a removal.
// One file per system implements it (posix/files.cc, win32/files.cc).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace live::backend {

/// A file this process made, with the key of its removal on interruption.
struct TrackedFile {
  std::filesystem::path path;
  int cleanup = -1;
};

/// Writes `bytes` to a new file beside `path`, named after it, registered
/// for removal should the suite be interrupted. Throws std::system_error.
TrackedFile write_beside(const std::filesystem::path& path, std::string_view bytes);

/// Gives the file at `path` the second name `second` (a hard link),
/// registered as write_beside's files are; nullopt when nothing is at
/// `path`. Throws std::system_error ("cannot replace <path>") otherwise.
std::optional<TrackedFile> keep_second_name(const std::filesystem::path& path, const std::filesystem::path& second);

/// Renames `from` over `to`; the system's error when it cannot.
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to);

/// Removes the file at `path`, if it can.
void remove_quietly(const std::filesystem::path& path);

}  // namespace live::backend

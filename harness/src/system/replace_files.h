// Replacing files whole, one or several at once, so that no reader ever
// sees half a file (replace_files.cc, over each system's replace_backend.h).
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace live {

/// Replaces `path` with `bytes` through a temporary file beside it and a
/// rename, so that no reader ever sees half a file; an interruption removes
/// the temporary file. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// One file for replace_files: where it goes, and its bytes.
struct FileReplacement {
  std::filesystem::path path;
  std::string_view bytes;
};

/// Replaces each of `files` as replace_file does, all of them or none as far
/// as the system allows: every one is written to its temporary file before
/// the first is renamed into place, so that a full disk or a limit on file
/// size leaves every file as it was. Throws std::system_error.
void replace_files(std::span<const FileReplacement> files);

}  // namespace live

// Whole-file reads and writes for fixtures and golden files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace live {

/// Creates (or truncates) `path` and writes exactly `bytes`. Throws
/// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Replaces `path` with `bytes` through a temporary file beside it and a
/// rename, so that no reader ever sees half a file. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// Reads a whole file as bytes. Throws std::system_error naming the path.
std::string read_file(const std::filesystem::path& path);

}  // namespace live

// Whole-file reads and writes for fixtures and golden files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace live {

/// Creates (or truncates) `path` and writes exactly `bytes`. Throws
/// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Replaces `path` with `bytes` through a temporary file beside it and a
/// rename, so that no reader ever sees half a file. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// Reads a whole file as bytes. Throws std::system_error naming the path.
std::string read_file(const std::filesystem::path& path);

/// A path that could not be removed, and why.
struct RemoveFailure {
  std::filesystem::path path;
  std::error_code error;
};

/// Removes `path` and everything below it, never following a symbolic link.
/// A directory that its owner may not read, enter or change is given those
/// rights first, so a tree that a tool locked up still goes. Removes what it
/// can and returns the first path it could not remove.
std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path);

}  // namespace live

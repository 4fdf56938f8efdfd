// Removing a directory tree that a faulty tool may have locked up, filled
// with links or moved.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace live {

/// A path that could not be removed, and why.
struct RemoveFailure {
  std::filesystem::path path;
  std::error_code error;
};

/// Removes `path` and everything below it, never following a symbolic link.
/// A directory that its owner may not read, enter or change is given those
/// rights first, so a tree that a tool locked up still goes. Removes what it
/// can and returns the first path it could not remove; a missing path is
/// not an error. Takes time linear in the number of entries and a few
/// descriptors at any depth.
std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path);

}  // namespace live

// Removing a directory tree that a faulty tool may have locked up, filled
// with links or moved.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

namespace live {

/// A path that could not be removed, and why.
struct RemoveFailure {
  std::filesystem::path path;
  std::error_code error;
};

/// Why a removal stopped without a system error to blame.
enum class RemovalStop {
  moved = 1,        ///< the tree, or part of it, left the place where its removal began
  mounted = 2,      ///< a mount point: what is below belongs to another file system
  out_of_time = 3,  ///< the time given for the removal ran out
};
std::error_code make_error_code(RemovalStop stop);

/// When a removal must stop: at a time, and, when given a flag, as soon as
/// the flag is set (looked at as often as the clock), so that a removal
/// beside other work ends with it.
struct RemovalDeadline {
  RemovalDeadline(std::chrono::steady_clock::time_point time) : at(time) {}  // NOLINT: a time is a deadline
  RemovalDeadline(std::chrono::steady_clock::time_point time, const std::atomic<bool>* flag) : at(time), stop(flag) {}

  bool passed() const { return (stop != nullptr && stop->load()) || std::chrono::steady_clock::now() >= at; }

  std::chrono::steady_clock::time_point at;
  const std::atomic<bool>* stop = nullptr;
};

/// Removes `path` and everything below it, never following a symbolic link
/// nor crossing into another file system. A directory that its owner may
/// not read, enter or change is given those rights first, so a tree that a
/// tool locked up still goes. Removes what it can and returns the first
/// path it could not remove; a missing path is not an error. Stops at
/// `until`, if given, with RemovalStop::out_of_time. Takes time linear in
/// the number of entries and a few descriptors at any depth.
std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path,
                                         std::optional<RemovalDeadline> until = std::nullopt);

}  // namespace live

// POSIX: trees removed by open directory, immune to the tree being moved
// meanwhile (posix/tree_removal.cc).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "system/tree_removal.h"

namespace live {

/// remove_tree for entry `name` of the open directory `parent_fd`; failures
/// are named below `shown_as`. Should the tree be moved while it is being
/// removed, it stops rather than remove anything outside it.
std::optional<RemoveFailure> remove_tree_at(int parent_fd, const std::string& name,
                                            const std::filesystem::path& shown_as,
                                            std::optional<RemovalDeadline> until = std::nullopt);

/// Removes everything below the open directory `dir_fd` the same way,
/// keeping the directory itself (found by descriptor, wherever it is now).
/// `shown_as` names it in the failure.
std::optional<RemoveFailure> empty_tree(int dir_fd, const std::filesystem::path& shown_as,
                                        std::optional<RemovalDeadline> until = std::nullopt);

}  // namespace live

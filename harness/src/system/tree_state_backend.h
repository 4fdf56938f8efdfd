// What read_tree_state (tree_state.cc) asks of each system: the facts of one
// entry without following a link, and a file's bytes read the same way.
// One file per system implements it (posix/tree_state.cc,
// win32/tree_state.cc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "system/tree_state.h"

namespace live::backend {

struct EntryFacts {
  EntryType type = EntryType::other;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  ///< the file system it is on, where the system tells
  std::string target;        ///< a link's
};

/// The facts of what is at `path`, a link not followed; nullopt when
/// nothing is there. Throws std::system_error naming the path.
std::optional<EntryFacts> entry_facts(const std::filesystem::path& path);

/// Reads the regular file at `path`, not through a link, handing its bytes
/// to `chunk` in order; stops with an error if it is no longer the file
/// `seen` describes. Throws std::system_error naming the path.
void read_file_chunks(const std::filesystem::path& path, const EntryFacts& seen,
                      const std::function<void(std::string_view)>& chunk);

}  // namespace live::backend

// What a directory tree holds, read whole and bounded: each entry's path,
// type, permission bits, link target and file content (or, for a file too
// large to hold, its size and a hash). Two readings of a tree tell what
// changed in it. Links are recorded, never followed, and a directory on
// another file system is recorded but not entered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live {

enum class EntryType { file, directory, link, other };

/// "file", "directory", "link", "other".
std::string_view type_name(EntryType type);

/// One entry of a tree.
struct TreeEntry {
  std::string path;  ///< below the root, '/' between names, UTF-8 (on POSIX, the bytes as they are)
  EntryType type = EntryType::other;
  std::uint32_t mode = 0;  ///< permission bits (07777)
  std::uint64_t size = 0;  ///< a file's size in bytes
  std::string target;      ///< a link's target, as stored
  /// A file's bytes, when it is small enough to hold (TreeLimits::max_held).
  std::optional<std::string> content;
  std::uint64_t hash = 0;     ///< a file's bytes, hashed (fnv1a64)
  bool other_device = false;  ///< a directory on another file system: its entries not read

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

/// How much one reading may take: entries, and bytes read from files.
struct TreeLimits {
  std::optional<std::size_t> max_entries;        ///< nullopt: no limit
  std::optional<std::uint64_t> max_bytes;        ///< in all files together; nullopt: no limit
  std::size_t max_held = std::size_t{16} << 10;  ///< a file at most this large keeps its bytes
};

/// Why a reading stopped before the end.
enum class TreeStop { none, entries, bytes, unreadable };

/// A tree as one reading found it.
struct TreeState {
  std::vector<TreeEntry> entries;  ///< in path order (tree_path_less)
  TreeStop stop = TreeStop::none;
  /// What stopped it, if anything: the limit passed ("more than 10000
  /// entries") or what could not be read.
  std::string incomplete;
};

/// Path order: by name, directory by directory (so "a/b" comes before
/// "a-b", right after "a").
bool tree_path_less(std::string_view a, std::string_view b);

/// The 64-bit FNV-1a hash of `bytes`, continuing from `hash`.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL);

/// Reads the tree at `root` within `limits`: `root` itself as ".", then
/// everything below it.
TreeState read_tree_state(const std::filesystem::path& root, const TreeLimits& limits);

/// One path that differs between two readings of a tree.
struct TreeChange {
  std::string path;
  std::optional<TreeEntry> before;  ///< nullopt: created
  std::optional<TreeEntry> after;   ///< nullopt: removed
};

/// Every path that differs between `before` and `after`, in path order:
/// created, removed, or changed in type, permission bits, link target or
/// content. Times are not compared.
/// The readings are used up: their entries move into the changes.
std::vector<TreeChange> tree_changes(TreeState before, TreeState after);

}  // namespace live

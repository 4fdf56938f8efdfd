/*
 * Reads a directory tree into a sorted list of entries and compares two such lists. TreeReader
 * walks the tree with a list of directories still to enter, taking each entry's facts and bytes
 * from the backend and counting them against the limits. A limit passed or a system error ends the
 * walk, but what was read until then is still returned, with the reason in `incomplete`.
 * tree_changes then merges two readings in one pass, which works only because both are sorted by
 * tree_path_less.
 */
#include "system/tree_state.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "system/files.h"
#include "system/tree_state_backend.h"

namespace live {

std::string_view type_name(EntryType type) {
  switch (type) {
    case EntryType::file: return "file";
    case EntryType::directory: return "directory";
    case EntryType::link: return "link";
    case EntryType::other: break;
  }
  return "other";
}

bool tree_path_less(std::string_view a, std::string_view b) {
  // '/' before every other byte: a directory's entries follow it at once.
  const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  // With these keys '/' is 0 and '-' is 46, so "a/b" sorts before "a-b"; the shift by one keeps a
  // zero byte apart from '/'.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

// Passing one call's result as the next call's `hash` gives the same value as hashing the joined
// bytes at once, which read_content relies on.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (const char c : bytes) {
    // The cast keeps a byte above 0x7F from being sign-extended where char is signed, which would
    // change the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

namespace {

/// One reading, with what it has taken so far of its limits.
class TreeReader {
 public:
  explicit TreeReader(const TreeLimits& limits) : limits_(limits) {}

  TreeState read(const std::filesystem::path& root) {
    try {
      const std::optional<backend::EntryFacts> top = backend::entry_facts(root);
      // Facts are taken without following links, so a root that is itself a link to a directory is
      // refused here.
      if (!top || top->type != EntryType::directory) {
        stop(TreeStop::unreadable, fmt::format("{} is not a directory", root.string()));
      } else {
        device_ = top->device;
        // The root itself as ".": its own mode is the tool's to change too.
        TreeEntry root_entry;
        root_entry.path = ".";
        root_entry.type = EntryType::directory;
        root_entry.mode = top->mode;
        state_.entries.push_back(std::move(root_entry));
        // Depth first, by an explicit list: a tree may be deeper than any stack.
        std::vector<std::pair<std::string, std::filesystem::path>> pending{{"", root}};
        // A non-empty `incomplete` is the signal to stop, so every call of stop() must pass some
        // text.
        while (!pending.empty() && state_.incomplete.empty()) {
          // Moved out before the pop, since read_directory appends to `pending` while it still
          // uses both values.
          auto [below, dir] = std::move(pending.back());
          pending.pop_back();
          read_directory(below, dir, pending);
        }
      }
    } catch (const std::system_error& e) {
      stop(TreeStop::unreadable, e.what());
    }
    // The walk takes the directory found last first and lists names in no set order, so the path
    // order is made here, for partial readings too.
    std::sort(state_.entries.begin(), state_.entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return tree_path_less(a.path, b.path); });
    return std::move(state_);
  }

 private:
  void stop(TreeStop why, std::string what) {
    state_.stop = why;
    state_.incomplete = std::move(what);
  }

  // The root's "." counts as an entry: with a limit of 3, a root holding three names stops at the
  // third, as 1 + 3 is more than 3.
  bool past_entries(std::size_t more) {
    if (!limits_.max_entries || state_.entries.size() + more <= *limits_.max_entries) return false;
    stop(TreeStop::entries, fmt::format("more than {} entries", *limits_.max_entries));
    return true;
  }

  void read_directory(const std::string& below, const std::filesystem::path& dir,
                      std::vector<std::pair<std::string, std::filesystem::path>>& pending) {
    std::vector<std::filesystem::path> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      // Counted while listing: one directory may hold millions.
      if (past_entries(names.size() + 1)) return;
      names.push_back(it->path().filename());
    }
    // A failed increment also ends the loop, so an error is told from a finished listing only
    // here.
    if (error) {
      stop(TreeStop::unreadable, fmt::format("{}: {}", dir.string(), error.message()));
      return;
    }
    for (const std::filesystem::path& name : names) {
      const std::filesystem::path path = dir / name;
      const std::optional<backend::EntryFacts> facts = backend::entry_facts(path);
      if (!facts) continue;  // gone since it was listed
      TreeEntry entry;
      entry.path = below.empty() ? utf8_of(name) : below + '/' + utf8_of(name);
      entry.type = facts->type;
      entry.mode = facts->mode;
      entry.target = facts->target;
      if (facts->type == EntryType::directory) {
        // The directory itself is still recorded; leaving it out of `pending` is what keeps the
        // walk on the root's file system.
        entry.other_device = facts->device != device_;
        if (!entry.other_device) pending.emplace_back(entry.path, path);
      } else if (facts->type == EntryType::file) {
        entry.size = facts->size;
        if (!read_content(path, *facts, entry)) return;
      }
      state_.entries.push_back(std::move(entry));
    }
  }

  bool read_content(const std::filesystem::path& path, const backend::EntryFacts& facts, TreeEntry& entry) {
    // Compares with what is left rather than adding, so a huge size cannot overflow the sum: with
    // a limit of 100 and 70 taken, a file of 40 exceeds the remaining 30 and stops the reading
    // unread and unrecorded.
    if (limits_.max_bytes && facts.size > *limits_.max_bytes - std::min(bytes_, *limits_.max_bytes)) {
      stop(TreeStop::bytes, fmt::format("more than {} bytes in its files", *limits_.max_bytes));
      return false;
    }
    bytes_ += facts.size;
    const bool hold = facts.size <= limits_.max_held;
    std::string held;
    if (hold) held.reserve(static_cast<std::size_t>(facts.size));
    std::uint64_t hash = fnv1a64("");
    backend::read_file_chunks(path, facts, [&](std::string_view chunk) {
      hash = fnv1a64(chunk, hash);
      if (hold) held.append(chunk);
    });
    entry.hash = hash;
    if (hold) entry.content = std::move(held);
    return true;
  }

  // A reference, so the caller's limits must outlive the reader.
  const TreeLimits& limits_;
  TreeState state_;
  std::uint64_t device_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

TreeState read_tree_state(const std::filesystem::path& root, const TreeLimits& limits) {
  return TreeReader(limits).read(root);
}

std::vector<TreeChange> tree_changes(TreeState before, TreeState after) {
  std::vector<TreeChange> changes;
  auto old_entry = before.entries.begin();
  auto new_entry = after.entries.begin();
  while (old_entry != before.entries.end() || new_entry != after.entries.end()) {
    // Before {".", "a", "b"} and after {".", "b", "c"}: "a" is smaller than "b" and so was
    // removed, "b" is compared with "b", and "c", left over at the end, was created.
    if (new_entry == after.entries.end() ||
        (old_entry != before.entries.end() && tree_path_less(old_entry->path, new_entry->path))) {
      // The path is copied before the entry is moved from, as braces evaluate left to right.
      changes.push_back({old_entry->path, std::move(*old_entry), std::nullopt});
      ++old_entry;
    } else if (old_entry == before.entries.end() || tree_path_less(new_entry->path, old_entry->path)) {
      changes.push_back({new_entry->path, std::nullopt, std::move(*new_entry)});
      ++new_entry;
    } else {
      // Compares every field, so a change in a file too large to hold still shows through its size
      // or hash.
      if (!(*old_entry == *new_entry)) {
        changes.push_back({new_entry->path, std::move(*old_entry), std::move(*new_entry)});
      }
      ++old_entry;
      ++new_entry;
    }
  }
  return changes;
}

}  // namespace live

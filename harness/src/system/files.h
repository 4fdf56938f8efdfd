// Whole-file reads and writes for fixtures and golden files.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace live {

/// The path named by UTF-8 text (on POSIX, by those bytes as they are).
std::filesystem::path path_from_utf8(std::string_view text);
/// A path as UTF-8 text (on POSIX, its bytes as they are).
std::string utf8_of(const std::filesystem::path& path);

/// Creates (or truncates) `path` and writes exactly `bytes`. Throws
/// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Replaces `path` with `bytes` through a temporary file beside it and a
/// rename, so that no reader ever sees half a file. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// One file for save_new_files: its name and its bytes.
struct NewFile {
  std::string name;
  std::string_view bytes;
};

/// Saves each of `files`, in order, as a file made just now in directory
/// `dir`: whatever had its name goes first (a link, without its target), so
/// nothing is written through a planted link or into someone else's file.
/// A `dir` that is a link, or that others could plant files in, is refused.
/// Writing stops at `until`; returns the bytes saved of each. Throws
/// std::system_error.
std::vector<std::size_t> save_new_files(const std::filesystem::path& dir, std::span<const NewFile> files,
                                        std::chrono::steady_clock::time_point until);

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
/// can and returns the first path it could not remove; a missing path is
/// not an error. Takes time linear in the number of entries and a few
/// descriptors at any depth.
std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path);

#if !defined(_WIN32)
// POSIX: the same by open directory, immune to the tree being moved meanwhile.

/// Creates `name` in the open directory `dir_fd` and writes exactly `bytes`;
/// fails if anything, a link included, already has that name, so nothing is
/// ever written through a planted link or into someone else's file.
/// `shown_as` names the file in errors. Writing stops at `until`, if given;
/// returns how many bytes were written. Throws std::system_error.
std::size_t write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& shown_as,
                              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

/// remove_tree for entry `name` of the open directory `parent_fd`; failures
/// are named below `shown_as`. Should the tree be moved while it is being
/// removed, it stops rather than remove anything outside it.
std::optional<RemoveFailure> remove_tree_at(int parent_fd, const std::string& name,
                                            const std::filesystem::path& shown_as);

/// Removes everything below the open directory `dir_fd` the same way,
/// keeping the directory itself (found by descriptor, wherever it is now).
/// `shown_as` names it in the failure.
std::optional<RemoveFailure> empty_tree(int dir_fd, const std::filesystem::path& shown_as);

#endif

}  // namespace live

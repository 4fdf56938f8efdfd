// Whole-file reads and writes, and paths as UTF-8 text.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace live {

/// The path named by UTF-8 text (on POSIX, by those bytes as they are).
std::filesystem::path path_from_utf8(std::string_view text);
/// A path as UTF-8 text (on POSIX, its bytes as they are).
std::string utf8_of(const std::filesystem::path& path);

/// Creates (or truncates) `path` and writes exactly `bytes`. Throws
/// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` empty, only if nothing has that name yet: false when
/// something does. Throws std::system_error naming the path otherwise.
bool create_new_file(const std::filesystem::path& path);

/// Reads a whole file as bytes. Throws std::system_error naming the path.
std::string read_file(const std::filesystem::path& path);

/// A file in the temporary directory for this process alone, which the
/// process leaves nowhere however it ends, where the system allows it: on
/// Linux it has no name from the start, and path() reaches it through
/// /proc/self/fd; elsewhere it is named `<stem>-XXXXXX<extension>`, and
/// removed on release and on interruption. Not copied or moved.
class ScratchFile {
 public:
  /// Throws std::system_error.
  ScratchFile(std::string_view stem, std::string_view extension);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  /// A path by which this process may open it, to write it anew.
  const std::filesystem::path& path() const { return path_; }
  /// What it holds now. Throws std::system_error.
  std::string read() const;

 private:
  std::filesystem::path path_;
  std::filesystem::path named_;  ///< its name, when it has one
  int fd_ = -1;                  ///< held open (POSIX)
  int cleanup_ = -1;             ///< its removal on interruption, when it has a name
};

/// One file for save_new_files: its name and its bytes.
struct NewFile {
  std::string name;
  std::string_view bytes;
};

/// Saves each of `files`, in order, as a file made just now in directory
/// `base`/`below`: whatever had its name goes first (a link, without its
/// target), so nothing is written through a planted link or into someone
/// else's file. `base` is taken as it is, links and all, and each directory
/// of `below` is made where missing and never reached through a link; the
/// directory saved in (`base` itself when `below` is empty) is refused when
/// it is a link or others could plant files in it. Writing stops at
/// `until`; returns the bytes saved of each. Throws std::system_error.
std::vector<std::size_t> save_new_files(const std::filesystem::path& base, const std::filesystem::path& below,
                                        std::span<const NewFile> files, std::chrono::steady_clock::time_point until);

}  // namespace live

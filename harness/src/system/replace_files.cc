// Replacing files through temporary ones beside them, all of a set or none,
// over the per-system steps of replace_backend.h.
#include "system/replace_files.h"

#include <fmt/format.h>

#include <vector>

#include "system/files.h"
#include "system/interrupt_cleanup.h"
#include "system/replace_backend.h"

namespace live {

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const FileReplacement file{path, bytes};
  replace_files(std::span(&file, 1));
}

void replace_files(std::span<const FileReplacement> files) {
  std::vector<backend::TrackedFile> temps;
  /// A second name for each file replaced, kept until every rename is done
  /// (empty where there was no file), so that a rename that fails halfway
  /// can put back those before it.
  std::vector<backend::TrackedFile> kept;
  const auto drop = [](backend::TrackedFile& file) {
    if (file.path.empty()) return;
    backend::remove_quietly(file.path);
    untrack_cleanup(file.cleanup);
    file.path.clear();
  };
  try {
    for (const FileReplacement& file : files) temps.push_back(backend::write_beside(file.path, file.bytes));
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::filesystem::path second = temps[i].path;
      second += ".old";
      kept.push_back(backend::keep_second_name(files[i].path, second).value_or(backend::TrackedFile{}));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::error_code error = backend::move_over(temps[i].path, files[i].path);
      if (!error) {
        untrack_cleanup(temps[i].cleanup);
        temps[i].path.clear();
        continue;
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (kept[j].path.empty()) {
          backend::remove_quietly(files[j].path);
        } else if (!backend::move_over(kept[j].path, files[j].path)) {
          untrack_cleanup(kept[j].cleanup);
          kept[j].path.clear();
        }
      }
      throw std::system_error(error, fmt::format("cannot replace {}", utf8_of(files[i].path)));
    }
  } catch (...) {
    for (auto& temp : temps) drop(temp);
    for (auto& second : kept) drop(second);
    throw;
  }
  for (auto& second : kept) drop(second);
}

}  // namespace live

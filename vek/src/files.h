// File access for vek's data: whole-file reads and crash-safe replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vek {

/// A refused operation: printed as one line on stderr, exit code 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The whole file, or nullopt when it does not exist. Other errors throw Refusal.
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

/// Replaces `path` with `bytes` through a temporary file in the same
/// directory and a rename, so that readers see the old or the new content,
/// never a part. Creates missing parent directories. Throws Refusal.
void write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vek

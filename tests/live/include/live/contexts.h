// The stored contexts of agents, under the home's `.kiv`, and what a case
// reads back from its home once the tool has run.
#pragma once

#include <filesystem>
#include <source_location>
#include <string_view>

namespace live {

/// `<home>/.kiv/psyches/tracked/agents/<id>/live_context.md`: where the tool
/// keeps the stored context of agent `id`.
std::filesystem::path context_path(const std::filesystem::path& home, std::string_view id);

/// Writes `bytes` as the stored context of agent `id` under `home`, exactly
/// those bytes, creating missing directories. Throws on failure.
void write_stored_context(const std::filesystem::path& home, std::string_view id, std::string_view bytes);

/// Plain condition: `path` is a file holding exactly `expected`. Otherwise
/// the case fails with `message`, then why: no such file, or where the bytes
/// part.
void check_file_holds(const std::filesystem::path& path, std::string_view expected, std::string_view message,
                      std::source_location where = std::source_location::current());

/// Plain condition: nothing is at `path`. Otherwise the case fails with
/// `message` and the path.
void check_no_file(const std::filesystem::path& path, std::string_view message,
                   std::source_location where = std::source_location::current());

}  // namespace live

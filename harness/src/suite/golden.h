// What the golden checks (golden.cc, declared in live/golden.h) share with
// the snapshot check: reading golden files, and refusing what is at a golden
// file's place but is not one (a FIFO, a device, a directory, a link to
// nothing).
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <system_error>

namespace live {

/// Whether anything is at `path`, a link leading nowhere included.
bool something_at(const std::filesystem::path& path);

/// A golden file's bytes; throws std::system_error. A FIFO, a socket or a
/// device is refused before it is opened: reading one would wait for ever.
std::string read_golden_file(const std::filesystem::path& path);

/// What a golden file that cannot be read fails with.
std::string not_read(const std::filesystem::path& path, const std::system_error& e);

/// read_golden_file, failing the case with not_read.
std::string read_or_fail(const std::filesystem::path& path, std::source_location where);

/// Fails when something is at `path` that an update must not write over: a
/// FIFO, a device, a directory, a link to nothing. A regular file, or a
/// link to one, or nothing at all, is fine.
void refuse_irregular(const std::filesystem::path& path, std::source_location where);

}  // namespace live

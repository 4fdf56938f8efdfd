// Windows: what writing files and removing trees share.
#pragma once

#include "system/win32/win32.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace live {

/// The portable condition of a Windows error where there is one, so that a
/// message reads as it does on POSIX ("No such file or directory").
std::error_code portable(DWORD err);

/// The "\\?\" form of `path`, which no MAX_PATH limit applies to.
std::wstring long_form(const std::filesystem::path& path);

/// Whether `err` says that nothing is there.
bool missing(DWORD err);

}  // namespace live

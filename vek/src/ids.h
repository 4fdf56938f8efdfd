// Agent ids name directories, so every id is checked before it meets a path.
#pragma once

#include <string_view>

namespace vek {

/// 1 to 64 of ASCII letters, digits, '-', '_' and '.', not starting with '.':
/// never empty, never a path separator, never "." or "..".
bool valid_id(std::string_view id);

}  // namespace vek

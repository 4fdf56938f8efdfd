// Reading this process's environment, which the suite never changes.
#pragma once

#include <optional>
#include <string>

namespace live {

/// The value of environment variable `name` as UTF-8 (as bytes on POSIX; on
/// Windows a value that is not valid UTF-16 keeps its lone surrogates, so
/// that it names the same file when given back); nullopt when unset.
std::optional<std::string> environment_value(const char* name);

}  // namespace live

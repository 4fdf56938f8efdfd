// How a failure message quotes what the tool wrote.
#pragma once

#include <string>
#include <string_view>

namespace live {

/// Captured bytes as a failure message quotes them: excerpt() first, then
/// decoded, so that a stream of any size is never decoded whole.
std::string quote_bytes(std::string_view bytes);

}  // namespace live

// How a failure message quotes what the tool wrote.
#pragma once

#include <string>
#include <string_view>

namespace live {

/// `text` whole when it is at most `limit` bytes long; otherwise its head
/// and tail, cut at character boundaries, with "… N bytes elided …" between.
/// Nothing is escaped: for text that is made visible afterwards.
std::string shorten(std::string_view text, std::size_t limit);

/// `text` with what would act on a terminal instead of showing made visible:
/// control characters other than line feed and tab ("\x1B", "\r"), C1
/// controls and bidirectional overrides ("\u{202E}"), and bytes that are
/// not UTF-8 ("\x9B"). Everything else stays as it is.
std::string printable(std::string_view text);

/// Captured bytes as a failure message quotes them: shortened first, then
/// decoded and made printable, so that a stream of any size is never
/// decoded whole, and no byte of it reaches the terminal as a command.
std::string quote_bytes(std::string_view bytes);

}  // namespace live

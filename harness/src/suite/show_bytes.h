// Showing captured bytes in a failure message: the one escaping loop, in the
// two styles a message needs, and the shortening of a long stream. Anything
// that makes bytes visible for a person belongs here; the snapshot file's own
// escapes are its format (snapshot_format.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace live {

/// What show_bytes escapes.
enum class ShowStyle {
  /// Inside a message's text: what would act on a terminal instead of
  /// showing is escaped, control characters other than line feed and tab
  /// ("\x1B", "\r"), C1 controls and bidirectional controls ("\u{202E}"),
  /// and bytes that are not UTF-8 ("\x9B"). Everything else stays as it is.
  kTerminalSafe,
  /// One value that must be seen exactly: in double quotes, with line ends,
  /// tabs, control characters, backslashes, quotes and bytes that are not
  /// UTF-8 escaped (\n, \r, \t, \x1B, \xFF), and characters that would not
  /// show or would pass for a space (C1 controls, the byte-order mark,
  /// zero-width characters, spaces other than U+0020) as "\u{FEFF}".
  /// Other well-formed non-ASCII characters stay as they are.
  kQuoted,
};

/// `bytes` with what `style` escapes made visible.
std::string show_bytes(std::string_view bytes, ShowStyle style);

/// `text` whole when it is at most `limit` bytes long; otherwise its head
/// and tail, cut at character boundaries, with "… N bytes elided …" between.
/// Nothing is escaped: for text that is shown with show_bytes afterwards.
std::string shorten(std::string_view text, std::size_t limit);

/// Captured bytes as a failure message quotes them: shortened first, then
/// decoded and shown terminal-safe, so that a stream of any size is never
/// decoded whole, and no byte of it reaches the terminal as a command.
std::string excerpt_bytes(std::string_view bytes);

}  // namespace live

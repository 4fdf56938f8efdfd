// A run's text as a snapshot sees it: what differs from run to run by itself
// replaced by its placeholder ("[HOME]", "[PID]"), and its streams read line
// by line, each line redacted only when it is looked at. The run's time is
// checked here too, since reading lines is what takes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/snapshot.h"
#include "suite/snapshot_format.h"

namespace live::snap {

/// Throws SnapshotOutOfTime once `run.until` has passed.
void check_time(const SnapshotRun& run);

/// `text` with each redaction's text replaced by its placeholder, and the
/// suite's pid where it stands as a whole number.
void redact(std::string& text, const SnapshotRun& run);

/// Finds what `redact` would replace. Its searchers are made once: a stream
/// may have millions of lines, and making one costs more than searching a
/// short line.
class RedactionFinder {
 public:
  explicit RedactionFinder(const SnapshotRun& run);

  /// Whether `text` holds any of it. A line can be a whole stream of
  /// hundreds of MiB: a skipping search, at memory speed.
  bool found_in(std::string_view text) const {
    for (const auto& searcher : searchers_) {
      if (std::search(text.begin(), text.end(), searcher) != text.end()) return true;
    }
    return false;
  }

 private:
  std::vector<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searchers_;
};

/// A stream read line by line from byte offsets, each line redacted only
/// when asked for, into storage of its own: nothing is indexed or copied
/// up front, so a stream of any size or any number of lines costs no memory
/// beyond its capture. Every line read counts towards the run's time.
class Stream {
 public:
  Stream(std::string_view bytes, const SnapshotRun& run) : bytes_(bytes), run_(run), finder_(run) {}

  std::size_t size() const { return bytes_.size(); }
  bool at_end(std::size_t offset) const { return offset >= bytes_.size(); }

  /// The line at `offset` as it is; `*next` is the offset after it.
  Line raw(std::size_t offset, std::size_t* next) const {
    // The clock now and then: every few thousand lines, or every MiB, since
    // matching a line costs about its length.
    if (++lines_read_ % 4096 == 0 || bytes_read_ > (std::size_t{1} << 20)) {
      bytes_read_ = 0;
      check_time();
    }
    const std::string_view rest = bytes_.substr(offset);
    const void* end = std::memchr(rest.data(), '\n', rest.size());
    if (end == nullptr) {
      bytes_read_ += rest.size();
      *next = bytes_.size();
      return {rest, true};
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - rest.data());
    bytes_read_ += length;
    *next = offset + length + 1;
    return {rest.substr(0, length), false};
  }

  /// Throws SnapshotOutOfTime once the run's time is up.
  void check_time() const { snap::check_time(run_); }

  /// The same line, redacted. The view lasts until the next call. Inline
  /// with raw: matching asks for every line of a stream of millions.
  Line redacted(std::size_t offset, std::size_t* next) {
    Line line = raw(offset, next);
    if (!finder_.found_in(line.text)) return line;
    scratch_.assign(line.text);
    redact(scratch_, run_);
    line.text = scratch_;
    return line;
  }

 private:
  std::string_view bytes_;
  const SnapshotRun& run_;
  RedactionFinder finder_;
  std::string scratch_;
  mutable std::size_t lines_read_ = 0;
  mutable std::size_t bytes_read_ = 0;  ///< since the clock was last read
};

/// Appends each line of `stream`, redacted and encoded, to `file`.
void append_encoded(std::string& file, Stream& stream);

}  // namespace live::snap

/*
 * Replaces what varies between runs with placeholders, one redaction after another in the run's
 * order and the pid last. RedactionFinder searches for the same strings, so a line in which it
 * finds nothing is one that redact would leave unchanged.
 */
#include "suite/snapshot_redaction.h"

#include <chrono>

namespace live::snap {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// `text` with every `from` replaced by `to`, in one pass; with
/// `whole_number`, only where no digit stands right before or after.
void replace_all(std::string& text, std::string_view from, std::string_view to, bool whole_number = false) {
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t found; (found = text.find(from, pos)) != std::string::npos;) {
    const std::size_t end = found + from.size();
    // With pid 123 in "1234 123", the first hit has '4' right after it and is copied as it is; the
    // search resumes there, and the second hit becomes the placeholder.
    if (whole_number && ((found > 0 && is_digit(text[found - 1])) || (end < text.size() && is_digit(text[end])))) {
      out.append(text, pos, end - pos);
    } else {
      out.append(text, pos, found - pos);
      out += to;
    }
    pos = end;
  }
  out.append(text, pos);
  text.swap(out);
}

}  // namespace

void check_time(const SnapshotRun& run) {
  if (run.until && std::chrono::steady_clock::now() >= *run.until) {
    throw SnapshotOutOfTime("the time for comparing ran out");
  }
}

void redact(std::string& text, const SnapshotRun& run) {
  for (const auto& [from, placeholder] : run.redactions) replace_all(text, from, placeholder);
  replace_all(text, run.pid, "[PID]", true);
}

RedactionFinder::RedactionFinder(const SnapshotRun& run) {
  for (const auto& [from, placeholder] : run.redactions) {
    // A searcher keeps iterators into the run's own strings, so the run must outlive the finder
    // unchanged. An empty string would be found in every line.
    if (!from.empty()) searchers_.emplace_back(from.begin(), from.end());
  }
  if (!run.pid.empty()) searchers_.emplace_back(run.pid.begin(), run.pid.end());
}

void append_encoded(std::string& file, Stream& stream) {
  for (std::size_t o = 0, next = 0; !stream.at_end(o); o = next) append_line(file, encode(stream.redacted(o, &next)));
}

}  // namespace live::snap

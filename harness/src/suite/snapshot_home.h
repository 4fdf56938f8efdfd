// A snapshot's home section: what the run changed in the tool's home, one
// entry per path in path order, below the home.
//
//   --- home
//     created file .kiv/psyche/new.md
//       mode 644
//       content
//         copied context (no-eol)
//     changed file .claude/LIVE_AGENT_IDS.json
//       content (json)
//         {
//           "last_used": "[..]"
//         }
//     removed directory .kiv/old
//     changed link .kiv/current
//       target psyche/new.md
//
// An entry's line says what happened (created, removed, changed), the type
// (after the change; before it for a removal) and the path, written like a
// stream's line (escapes, " (esc)", "[..]"). Below it, what is true after:
// "mode <octal>", "target <link target>", "was <type>" for a change of
// type, "mode <octal> (was <octal>)" for a change of mode, and a file's
// content: "content (empty)", "content" and its lines, "content (json)" and
// the JSON, or, for a large or binary file, "content <n> bytes, fnv1a64
// <hex>". A change lists only what changed. Content lines and JSON are
// matched as the streams and a JSON answer are. An unchanged home is the
// line "--- home (unchanged)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/snapshot.h"
#include "suite/snapshot_format.h"
#include "system/tree_state.h"

namespace live::snap {

/// How a file's content is written in an entry.
enum class ContentForm { none, empty, text, json, bytes };

/// One entry of a home section, as the file has it.
struct HomeEntryPattern {
  std::size_t line_number = 0;
  std::string verb;  ///< "created", "removed", "changed"
  EntryType type = EntryType::other;
  PatternLine path;
  std::optional<EntryType> was;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> mode_was;
  std::optional<PatternLine> target;
  ContentForm content = ContentForm::none;
  std::vector<PatternLine> lines;  ///< ContentForm::text
  std::string json_text;           ///< ContentForm::json
  std::uint64_t size = 0;          ///< ContentForm::bytes
  std::uint64_t hash = 0;          ///< ContentForm::bytes
};

/// The home section's entries. Throws std::invalid_argument with the line
/// and what is wrong with it.
std::vector<HomeEntryPattern> parse_home_section(const HomeSectionText& section);

/// How a run's home changes compare with a section.
struct HomeComparison {
  bool matches = false;
  /// Each path that differs, with what happened and what the snapshot
  /// says, one indented line each.
  std::string differences;
};

/// Compares `run.home_changes` with `section` (a file without a home
/// section lists nothing, and says so).
HomeComparison compare_home(const HomeSectionText& section, const std::vector<HomeEntryPattern>& pattern,
                            const SnapshotRun& run);

/// Appends the home section for `run`, each entry of `pattern` kept where
/// the run still matches it (wildcards and all).
void append_home(std::string& file, const SnapshotRun& run, const std::vector<HomeEntryPattern>& pattern = {});

/// The paths (redacted) whose entries differ between two runs.
std::vector<std::string> differing_home_paths(const SnapshotRun& first, const SnapshotRun& second);

}  // namespace live::snap

// The golden files of the case being run: those it read, for the report and
// the run's summary; in update mode (--update-golden) those it would
// rewrite, held until it has shown its output is stable, then written all
// at once; and the line that ends every golden failure with the command
// that blesses.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "suite/case_context.h"

namespace live {

/// Records that the current case read golden file `file_name`
/// (property "golden_files", space-separated).
void record_golden_read(std::string_view file_name);

/// Whether golden files are rewritten instead of compared, here and now:
/// in update mode, but not while a case runs again to show it is stable.
bool updating();

/// Holds `bytes` for `path` until the case has passed and its runs again
/// have agreed with this one (see check_snapshot): an output that varies by
/// itself is never blessed, whichever golden file holds it. `change` says
/// what was there and what is now; `changed_lines` is its removed and added
/// lines alone, by which the summary groups the same change to many files.
/// Fails at `where` on a thread that runs no case, whose writes no case would
/// write.
void hold_golden_write(const std::filesystem::path& path, std::string_view bytes, std::string change,
                       std::string changed_lines, std::source_location where);

/// What this case's update holds for `path`: in a run again, the golden
/// file as the first run will write it.
const std::string* held_golden_bytes(const std::filesystem::path& path);

/// Rewrites every file of `writes`, all or none, creating the golden
/// directory if it is missing, and notes each change for the run's summary.
void write_golden_files(std::vector<HeldGoldenWrite> writes, std::source_location where);

/// "\nto bless this output: <command>": the line that ends every golden
/// failure, with the command that rewrites the current case's golden files,
/// when known.
std::string bless_line();

}  // namespace live

#include "live/golden.h"

#include <optional>

#include <fmt/format.h>

#include "live/check.h"
#include "live/text.h"
#include "live/tool.h"
#include "suite/build_config.h"
#include "suite/bytes_diff.h"
#include "suite/case_context.h"
#include "suite/diff_colour.h"
#include "suite/golden.h"
#include "suite/golden_update.h"
#include "suite/line_diff.h"
#include "suite/show_bytes.h"
#include "suite/tool.h"
#include "system/files.h"
#include "system/process.h"
#include "system/utf8.h"

namespace live {

// ---- reading golden files ------------------------------------------------

bool something_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

std::string read_golden_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::status(path, error).type();
  if (!error && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
  }
  return read_file(path);
}

std::string not_read(const std::filesystem::path& path, const std::system_error& e) {
  // A refusal of our own says what it is; the system's error says its reason.
  const std::string why = e.code() == std::errc::invalid_argument ? "not a regular file" : e.code().message();
  return fmt::format("Failed to read {}: {}", path.string(), why);
}

void refuse_irregular(const std::filesystem::path& path, std::source_location where) {
  std::error_code error;
  if (!something_at(path) || std::filesystem::status(path, error).type() == std::filesystem::file_type::regular) return;
  try {
    read_golden_file(path);
  } catch (const std::system_error& e) {
    fail(not_read(path, e), where);
  }
}

std::string read_or_fail(const std::filesystem::path& path, std::source_location where) {
  try {
    return read_golden_file(path);
  } catch (const std::system_error& e) {
    fail(not_read(path, e), where);
  }
}

// ---- the golden checks ----------------------------------------------------
namespace {

/// Runs `read`; when the golden file cannot be read or parsed, fails with
/// the reader's message, then `observed` (what the file would hold) and the
/// bless line.
template <typename Read>
auto read_or_show(Read read, const std::string& observed, std::source_location where) {
  try {
    return read();
  } catch (const CaseFailure& failure) {
    fail(fmt::format("{}\n{}{}", failure.message(), observed, bless_line()), where);
  }
}

}  // namespace

std::filesystem::path golden_dir() {
  // With the system's own separators throughout, as its messages show it.
  return std::filesystem::path(build_config::kGoldenDir).make_preferred();
}

int32_t read_golden_exitcode(std::string_view name, std::source_location where) {
  record_golden_read(fmt::format("{}.exitcode", name));
  return read_golden_exitcode(golden_dir(), name, where);
}

std::string read_golden_stdout(std::string_view name, std::source_location where) {
  record_golden_read(fmt::format("{}.stdout", name));
  return read_golden_stdout(golden_dir(), name, where);
}

void check_golden_exit_code(const ToolOutput& output, std::string_view name, std::source_location where) {
  const std::string message = fmt::format("exit code mismatch for {}", name);
  if (!updating()) {
    const std::string* held = held_golden_bytes(golden_dir() / fmt::format("{}.exitcode", name));
    const int32_t golden = held != nullptr ? parse_i32(trim_unicode_white_space(*held)).value_or(0)
                                           : read_or_show([&] { return read_golden_exitcode(name, where); },
                                                          observed_exit_lines(output), where);
    if (output.exit_code() == golden) return;
    // A crash is never blessed: no command is offered for it.
    fail(fmt::format("{}\n  golden file: {}{}", exit_code_report(output, golden, message, true),
                     (golden_dir() / fmt::format("{}.exitcode", name)).string(),
                     crashed(output.result().status) ? "" : bless_line()),
         where);
  }
  const int32_t observed = output.exit_code();
  // A signal on POSIX; on Windows a crash is an exit code, one of the
  // well-known status codes.
  const ExitStatus& status = output.result().status;
  if (crashed(status)) {
    const std::string how = status.code ? fmt::format("ended with {}", describe_exit(status))
                                        : fmt::format("was killed by {}", signal_name(status.signal));
    fail(fmt::format("{}: the tool {}; {}.exitcode is left as it is, since a crash is never a golden", message, how,
                     name),
         where);
  }
  // Updating: a file that cannot be read or parsed is as stale as a wrong
  // one, but what is not a file at all is left for its owner to look at.
  refuse_irregular(golden_dir() / fmt::format("{}.exitcode", name), where);
  std::string before = "no file";
  try {
    const int32_t golden = read_golden_exitcode(name, where);
    if (golden == observed) return;
    before = fmt::format("{}", golden);
  } catch (const CaseFailure&) {
    if (std::filesystem::exists(golden_dir() / fmt::format("{}.exitcode", name))) before = "unreadable";
  }
  std::string change = fmt::format("exit code {} \u2192 {}", before, observed);
  std::string changed_lines = change + "\n";
  hold_golden_write(golden_dir() / fmt::format("{}.exitcode", name), fmt::format("{}\n", observed), std::move(change),
                    std::move(changed_lines), where);
}

void check_golden_stdout(std::string_view observed, std::string_view name, std::source_location where) {
  if (!updating()) {
    const std::string* held = held_golden_bytes(golden_dir() / fmt::format("{}.stdout", name));
    const std::string expected =
        held != nullptr
            ? *held
            : read_or_show([&] { return read_golden_stdout(name, where); },
                           fmt::format("  observed ({} byte{}): {}", observed.size(), observed.size() == 1 ? "" : "s",
                                       show_bytes(shorten(observed, kQuoteLimit), ShowStyle::kQuoted)),
                           where);
    if (observed == expected) return;
    const std::filesystem::path file = golden_dir() / fmt::format("{}.stdout", name);
    fail(fmt::format("{}\n{}{}", bytes_diff(observed, expected),
                     unified_diff(observed, expected, file.string(), "the tool's standard output", 200, colour_diffs()),
                     bless_line()),
         where);
  }
  std::string before;
  refuse_irregular(golden_dir() / fmt::format("{}.stdout", name), where);
  try {
    before = read_golden_stdout(name, where);
    if (before == observed) return;
  } catch (const CaseFailure&) {
  }
  const std::filesystem::path file = golden_dir() / fmt::format("{}.stdout", name);
  LineDiff change = line_diff(observed, before, "before", "after", 50, colour_diffs());
  hold_golden_write(file, observed, std::move(change.text), std::move(change.changed_lines), where);
}

int32_t read_golden_exitcode(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  const std::filesystem::path path = dir / fmt::format("{}.exitcode", name);
  const std::string bytes = read_or_fail(path, where);
  if (!is_valid_utf8(bytes))
    fail(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string()), where);
  const std::string_view text = trim_unicode_white_space(bytes);
  std::string error;
  std::optional<int32_t> code = parse_i32(text, &error);
  // The whole file, with what does not show made visible: a BOM or an NBSP
  // would otherwise pass for the digits around it.
  if (!code)
    fail(fmt::format("{} (in {}: {})", error, path.string(),
                     show_bytes(shorten(bytes, kQuoteLimit), ShowStyle::kQuoted)),
         where);
  return *code;
}

std::string read_golden_stdout(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  return read_or_fail(dir / fmt::format("{}.stdout", name), where);
}

}  // namespace live

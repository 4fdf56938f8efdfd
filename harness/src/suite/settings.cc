/*
 * Turns the suite's command line and environment into SuiteOptions, or into a UsageError saying
 * what is wrong. Small parsers each read one kind of value; those that know "no limit" return a
 * nested optional, whose outer level says whether the text was valid and whose inner level holds
 * the limit, if any. parse_suite_options() keeps the settings in one table, collects their texts
 * from variables and then from arguments, and only afterwards parses the winning texts. A setting
 * without a text keeps its default.
 */
#include "suite/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "system/utf8.h"

namespace live {

// The defaults here are plain text, not built from the kDefault constants in settings.h, so a
// change to one needs the same change to the other. The same goes for the options themselves,
// which the table in parse_suite_options() defines.
const std::string_view kOptionsHelp =
    "\nSuite options:\n"
    "  --timeout=<seconds>\n"
    "      The longest one run of the tool may take (default 30, 0: no limit; the\n"
    "      environment's LIVE_TIMEOUT when this option is not given). When it\n"
    "      passes, the tool and everything it started are killed (on the generic\n"
    "      POSIX host, everything in its process group) and the case fails.\n"
    "  --max-output=<size>\n"
    "      The most one run may write to each of its streams, in bytes or with K, M\n"
    "      or G (default 1G, 0: no cap; the environment's LIVE_MAX_OUTPUT when this\n"
    "      option is not given). Past it, everything is killed and the case fails.\n"
    "  --keep-homes\n"
    "      Keep every case's home directory and print its path (or set LIVE_KEEP_HOMES\n"
    "      to 1, true, yes or on).\n"
    "  --update-golden\n"
    "      Where the tool's exit code or standard output differs from a golden file,\n"
    "      or its whole output from the case's snapshot, rewrite that file instead of\n"
    "      failing (a missing snapshot is written); every other check still runs.\n"
    "      Refused when CI is set. Works with --gtest_filter.\n"
    "  --snapshots=<off|present|require>\n"
    "      When a case's whole output is compared with its snapshot,\n"
    "      <golden dir>/<golden name>.snap, after the case's own checks passed:\n"
    "      never, when the case has one (default), or always, a case without one\n"
    "      failing (the environment's LIVE_SNAPSHOTS when this option is not given).\n"
    "  --snapshot-runs=<count>\n"
    "      How many more times --update-golden runs a case before writing its\n"
    "      snapshot, writing nothing when an output differs (default 2; the\n"
    "      environment's LIVE_SNAPSHOT_RUNS when this option is not given).\n"
    "  --max-saved-output=<size>\n"
    "      The most of the tool's output saved for the failed cases of one run of the\n"
    "      suite, in all, with K, M or G: each stream from its beginning, up to a\n"
    "      quarter of it (default 256M, 0: no limit; the environment's\n"
    "      LIVE_MAX_SAVED_OUTPUT when this option is not given).\n"
    "  --max-home-entries=<count>\n"
    "  --max-home-bytes=<size>\n"
    "      The most a reading of a case's home takes, before and after each run, for\n"
    "      the home section of its snapshot: entries (default 10000), and bytes of\n"
    "      its files, with K, M or G (default 64M); 0: no limit (the environment's\n"
    "      LIVE_MAX_HOME_ENTRIES and LIVE_MAX_HOME_BYTES when not given). A case\n"
    "      whose home is larger fails, saying so.\n"
    "  --cgroups=<on|off>\n"
    "      On Linux, start each run in a cgroup of its own where the system allows it\n"
    "      (as root, or in a delegated subtree), which ends all it started at once\n"
    "      (default on; off: the sweep alone; the environment's LIVE_CGROUPS when\n"
    "      not given). The run says which holds its processes.\n"
    "  --max-processes=<count>\n"
    "      The most processes one run may have, where its cgroup can limit them\n"
    "      (default 4096, 0: no limit; the environment's LIVE_MAX_PROCESSES).\n";

namespace {

/// The value of a run of decimal digits; nullopt when `text` holds anything
/// else, or "too large" in `overflow` when it does not fit in `most`.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t most, bool& overflow) {
  // Reset on each call, so that after a nullopt the caller can tell a number too large from text
  // that is no number, and word its error accordingly.
  overflow = false;
  // std::from_chars stops at the first character it cannot use and would read "12x" as 12, so the
  // whole text is checked first. This also refuses signs and spaces, and leaves nothing for `end`
  // to tell.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: when the number does not fit 64 bits, from_chars leaves value at 0,
  // which the callers would take for "no limit".
  if (ec == std::errc::result_out_of_range || value > most) {
    overflow = true;
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text, std::string* error) {
  // The limit is 2147483647 seconds; 2147483648 is reported as too large, although it fits the 64
  // bits it is read into.
  constexpr std::uint64_t kMost = std::numeric_limits<int32_t>::max();
  bool overflow = false;
  const std::optional<std::uint64_t> seconds = whole_number(text, kMost, overflow);
  if (!seconds) {
    if (error) {
      *error = overflow ? fmt::format("'{}' is too large: at most {} seconds, or 0 for no limit", text, kMost)
                        : fmt::format("'{}' is not a whole number of seconds, 0 or more", text);
    }
    return std::nullopt;
  }
  // A valid result holding an empty limit. Returning std::nullopt here would set the outer level
  // instead and mean that the text was bad.
  if (*seconds == 0) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(static_cast<std::chrono::seconds::rep>(*seconds));
}

std::optional<std::optional<std::size_t>> parse_size(std::string_view text, std::string* error) {
  std::uint64_t unit = 1;
  std::string_view digits = text;
  // The suffix is one capital letter: "64M" leaves "64" with a unit of 1048576, giving 67108864.
  // "64k" keeps its letter and "M" alone leaves no digits, so whole_number() refuses both.
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': unit = std::uint64_t{1} << 10; break;
      case 'M': unit = std::uint64_t{1} << 20; break;
      case 'G': unit = std::uint64_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  bool overflow = false;
  // Dividing first keeps the multiplication at the end from wrapping. With a 64-bit size_t and G
  // the most is 17179869183, so "17179869184G", which is 2^64 bytes, is refused rather than
  // becoming 0.
  const std::uint64_t most = std::numeric_limits<std::size_t>::max() / unit;
  const std::optional<std::uint64_t> count = whole_number(digits, most, overflow);
  if (!count) {
    if (error) {
      *error = overflow ? fmt::format("'{}' is too large", text)
                        : fmt::format(
                              "'{}' is not a size: a whole number of bytes, or of K, M or G (1024, "
                              "1024², 1024³ bytes), 0 for no cap",
                              text);
    }
    return std::nullopt;
  }
  // Tested before the unit is applied, so "0K" and "0G" mean no cap just as "0" does.
  if (*count == 0) return std::optional<std::size_t>();
  return std::optional<std::size_t>(static_cast<std::size_t>(*count * unit));
}

namespace {

/// A count of `noun`, "0" meaning no limit.
std::optional<std::optional<std::size_t>> parse_count(std::string_view text, std::string_view noun,
                                                      std::string* error) {
  bool overflow = false;
  const std::optional<std::uint64_t> count = whole_number(text, std::numeric_limits<std::size_t>::max(), overflow);
  if (!count) {
    if (error) {
      *error = overflow ? fmt::format("'{}' is too large", text)
                        : fmt::format("'{}' is not a whole number of {}, 0 for no limit", text, noun);
    }
    return std::nullopt;
  }
  // As in parse_timeout(), the empty optional is typed so that it lands in the inner level: "0" is
  // valid and means no limit.
  if (*count == 0) return std::optional<std::size_t>();
  return std::optional<std::size_t>(static_cast<std::size_t>(*count));
}

}  // namespace

std::optional<std::optional<std::size_t>> parse_entries(std::string_view text, std::string* error) {
  return parse_count(text, "entries", error);
}

std::optional<std::optional<std::size_t>> parse_processes(std::string_view text, std::string* error) {
  return parse_count(text, "processes", error);
}

// Matched exactly, unlike the words of parse_switch(): "Off" is an error.
std::optional<SnapshotMode> parse_snapshot_mode(std::string_view text, std::string* error) {
  if (text == "off") return SnapshotMode::off;
  if (text == "present") return SnapshotMode::present;
  if (text == "require") return SnapshotMode::require;
  if (error) *error = fmt::format("'{}' is none of off, present and require", text);
  return std::nullopt;
}

std::optional<int> parse_runs(std::string_view text, std::string* error) {
  std::string why;
  const std::optional<int32_t> runs = parse_i32(text, &why);
  // Zero is an ordinary count here, not "no limit". A text that is no number and one out of range,
  // such as "101", share the message below; what parse_i32() put in `why` is dropped.
  if (runs && *runs >= 0 && *runs <= 100) return *runs;
  if (error) *error = fmt::format("'{}' is not a count of runs from 0 to 100", text);
  return std::nullopt;
}

std::optional<bool> parse_switch(std::string_view text, std::string* error) {
  std::string lower(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (lower == yes) return true;
  }
  // The empty text counts as no, so a variable that is set but empty turns its switch off, even
  // one that is on by default: LIVE_CGROUPS= disables cgroups.
  for (const char* no : {"", "0", "false", "no", "off"}) {
    if (lower == no) return false;
  }
  if (error) *error = fmt::format("'{}' is neither yes nor no (1/0, true/false, yes/no, on/off)", text);
  return std::nullopt;
}

std::variant<SuiteOptions, UsageError> parse_suite_options(std::span<const std::string_view> args,
                                                           const std::function<const char*(const char*)>& variable,
                                                           std::span<const std::string_view> tool_environment) {
  SuiteOptions options;
  for (const std::string_view name : tool_environment) {
    // A variable set to the empty string is kept; only a null result counts as unset. The name is
    // copied into a string first because a string_view need not end in a null character.
    if (const char* value = variable(std::string(name).c_str()))
      options.settings.tool_environment.emplace_back(name, value);
  }
  SuiteSettings& settings = options.settings;
  // Reads a setting's text into `field` with `parse`; false, with why, when
  // it is not a value of it.
  const auto into = [](auto parse, auto& field) {
    // `parse` is copied because it is gone once `into` returns. `field` is a member of
    // options.settings and is written through later, so `options` must stay in place until the
    // table has been read.
    return std::function<bool(std::string_view, std::string*)>([parse, &field](std::string_view text,
                                                                               std::string* why) {
      auto value = parse(text, why);
      // Takes off the outer level only: for "--timeout=0" the field becomes an empty optional, no
      // limit. On bad text the field is left as it was.
      if (value) field = *value;
      return value.has_value();
    });
  };
  // Each setting: its option, its variable, how it is read, and its text with
  // where that came from (the option, else the variable). In the order their
  // values are checked: the first bad one is named.
  struct Setting {
    std::string_view option;
    const char* variable;
    std::function<bool(std::string_view, std::string*)> read;
    bool bare = false;  ///< an option without a value: it means yes
    std::optional<std::string_view> text = std::nullopt;
    std::string source = "";
  };
  // A new setting needs a row here and an entry in kOptionsHelp; the loops below handle the rest.
  // The order of rows decides which of several bad values is reported.
  Setting table[] = {
      {"--timeout", "LIVE_TIMEOUT", into(parse_timeout, settings.timeout)},
      {"--max-output", "LIVE_MAX_OUTPUT", into(parse_size, settings.max_output)},
      {"--keep-homes", "LIVE_KEEP_HOMES", into(parse_switch, settings.keep_homes), true},
      {"--snapshots", "LIVE_SNAPSHOTS", into(parse_snapshot_mode, settings.snapshots)},
      {"--snapshot-runs", "LIVE_SNAPSHOT_RUNS", into(parse_runs, settings.snapshot_runs)},
      {"--max-saved-output", "LIVE_MAX_SAVED_OUTPUT", into(parse_size, settings.max_saved_output)},
      {"--max-home-entries", "LIVE_MAX_HOME_ENTRIES", into(parse_entries, settings.max_home_entries)},
      {"--max-home-bytes", "LIVE_MAX_HOME_BYTES", into(parse_size, settings.max_home_bytes)},
      {"--cgroups", "LIVE_CGROUPS", into(parse_switch, settings.cgroups)},
      {"--max-processes", "LIVE_MAX_PROCESSES", into(parse_processes, settings.max_processes)},
  };
  // Variables go in first so that an option can replace both text and source. Nothing is parsed
  // yet: LIVE_TIMEOUT=abc does no harm beside --timeout=5. A variable set to nothing still counts,
  // so LIVE_TIMEOUT= alone is an error.
  for (Setting& setting : table) {
    if (const char* value = variable(setting.variable)) {
      setting.text = value;
      setting.source = setting.variable;
    }
  }
  // The option of `arg`, with its value, if it is one of the table's.
  const auto option_of = [&](std::string_view arg) -> Setting* {
    for (Setting& setting : table) {
      // The '=' must follow the name directly, so "--timeouts=5" is not taken for --timeout. A
      // bare option must match whole, which makes "--keep-homes=no" an unknown argument.
      if (setting.bare ? arg == setting.option
                       : arg.starts_with(setting.option) && arg.substr(setting.option.size()).starts_with('=')) {
        // For "--timeout=5" the name is 9 characters long and the value starts at 10. A bare
        // option gets "1", which parse_switch() reads as yes. When an option is repeated, the last
        // one wins.
        setting.text = setting.bare ? std::string_view("1") : arg.substr(setting.option.size() + 1);
        setting.source = std::string(setting.option);
        return &setting;
      }
    }
    return nullptr;
  };
  for (const std::string_view arg : args) {
    if (arg == "--update-golden") {
      options.update = true;
      continue;
    }
    if (option_of(arg) != nullptr) continue;
    // Returns before any value is parsed and before the CI check, so help is given even with a bad
    // LIVE_TIMEOUT. An unknown argument ahead of it has already ended the loop with an error.
    if (arg == "--help" || arg == "-h" || arg == "-?") {
      options.help = true;
      return options;
    }
    // "--timeout 5", as other programs take it: the value is the next word's.
    const auto valued = std::find_if(std::begin(table), std::end(table),
                                     [&](const Setting& setting) { return !setting.bare && arg == setting.option; });
    if (valued != std::end(table)) {
      return UsageError{fmt::format("{} takes its value after '=': {}=<value> (see --help)", arg, arg)};
    }
    return UsageError{fmt::format("unknown argument '{}' (see --help)", arg)};
  }
  std::optional<UsageError> error;
  // Goes by the table, not the command line: with "--max-output=x --timeout=y" the error names
  // --timeout. The source tells the user what to correct, the option or the variable.
  for (const Setting& setting : table) {
    std::string why;
    if (setting.text && !setting.read(*setting.text, &why)) {
      error = UsageError{fmt::format("{}: {}", setting.source, why)};
      break;
    }
  }
  if (error) return *error;
  // Being set is enough, whatever the value: CI=false refuses too. This comes after the values, so
  // a bad one is reported first, with status 2 instead of 1.
  if (options.update && variable("CI") != nullptr) {
    return UsageError{
        "--update-golden is refused when CI is set: update golden files on a desk, review the diff and "
        "commit it",
        1};
  }
  return options;
}

}  // namespace live

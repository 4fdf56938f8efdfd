/*
 * Keeps the one settings object of the process and turns text into the typed values that go in it.
 * Each parser returns nullopt for text it rejects and writes `error` only when the caller passed
 * one. The timeout and size parsers share whole_number and return nested optionals: an empty outer
 * one means rejected text, an empty inner one means no limit. Nothing here locks, so the settings
 * must be stored before another thread reads them.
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
namespace {

// Built with the defaults on the first call, so reading before set_suite_settings is valid.
SuiteSettings& settings() {
  static SuiteSettings instance;
  return instance;
}

/// The value of a run of decimal digits; nullopt when `text` holds anything
/// else, or "too large" in `overflow` when it does not fit in `most`.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t most, bool& overflow) {
  overflow = false;
  // Signs, spaces and empty text stop here, so from_chars below reads to the end and `end` needs
  // no check.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves `value` at 0 when the number exceeds 64 bits, so comparing with `most` alone
  // would miss it.
  if (ec == std::errc::result_out_of_range || value > most) {
    overflow = true;
    return std::nullopt;
  }
  return value;
}

}  // namespace

const SuiteSettings& suite_settings() { return settings(); }

void set_suite_settings(SuiteSettings value) { settings() = std::move(value); }

std::optional<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text, std::string* error) {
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
  // Returning std::nullopt here would read as a rejected text.
  if (*seconds == 0) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(static_cast<std::chrono::seconds::rep>(*seconds));
}

std::optional<std::optional<std::size_t>> parse_size(std::string_view text, std::string* error) {
  std::uint64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': unit = std::uint64_t{1} << 10; break;
      case 'M': unit = std::uint64_t{1} << 20; break;
      case 'G': unit = std::uint64_t{1} << 30; break;
      default: break;
    }
    // "K" alone leaves no digits, which whole_number rejects.
    if (unit != 1) digits.remove_suffix(1);
  }
  bool overflow = false;
  // Dividing first keeps the product below from wrapping: with a 64-bit size_t, G allows
  // 17179869183, and one more would multiply to 2^64, which wraps to 0.
  const std::uint64_t most = std::numeric_limits<std::size_t>::max() / unit;
  const std::optional<std::uint64_t> count = whole_number(digits, most, overflow);
  if (!count) {
    if (error) {
      *error = overflow ? fmt::format("'{}' is too large", text)
                        : fmt::format("'{}' is not a size: a whole number of bytes, or of K, M or G (1024, "
                                      "1024², 1024³ bytes), 0 for no cap", text);
    }
    return std::nullopt;
  }
  if (*count == 0) return std::optional<std::size_t>();
  return std::optional<std::size_t>(static_cast<std::size_t>(*count * unit));
}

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
  // The reason in `why` is dropped: malformed and out-of-range text get the same message.
  if (runs && *runs >= 0 && *runs <= 100) return *runs;
  if (error) *error = fmt::format("'{}' is not a count of runs from 0 to 100", text);
  return std::nullopt;
}

std::optional<bool> parse_switch(std::string_view text, std::string* error) {
  std::string lower(text);
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"", "0", "false", "no", "off"}) {
    if (lower == no) return false;
  }
  if (error) *error = fmt::format("'{}' is neither yes nor no (1/0, true/false, yes/no, on/off)", text);
  return std::nullopt;
}

}  // namespace live

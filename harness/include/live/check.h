// The three ways a case checks something. The first failing check ends the
// case at once by throwing CaseFailure, which the registered test turns into
// the runner's failure report; everything the case owns is released on the way.
#pragma once

#include <concepts>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace live {

/// Ends a case with `message`, reported at the check that failed.
class CaseFailure : public std::exception {
 public:
  CaseFailure(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

/// Fails the current case with `message` as its whole report.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

/// How a value appears on one side of an equality report.
inline std::string describe(std::integral auto value) { return fmt::format("{}", value); }
std::string describe(std::string_view text);
inline std::string describe(const char* text) { return text; }
/// A JSON value appears in the JSON reader's compact rendering.
std::string describe(const nlohmann::ordered_json& value);

/// The report of a failed equality check: the message (if any), then both sides.
std::string equality_report(std::string_view message, std::string_view observed, std::string_view expected);

/// Equality check: `observed` first, `expected` second; on a difference the
/// case fails with `message` (possibly empty) and both sides.
template <class Observed, class Expected>
void check_eq(const Observed& observed, const Expected& expected, std::string_view message = {},
              std::source_location where = std::source_location::current()) {
  if (observed == expected) return;
  fail(equality_report(message, describe(observed), describe(expected)), where);
}

/// Byte-for-byte equality check of `observed` (first) against `expected`: on
/// a difference the case fails with `message` (possibly empty), where the two
/// part and both sides there, every invisible byte made visible.
void check_bytes_eq(std::string_view observed, std::string_view expected, std::string_view message = {},
                    std::source_location where = std::source_location::current());

/// Plain condition: when it does not hold, `message` is the whole report.
inline void check(bool condition, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!condition) fail(std::string(message), where);
}

/// Plain condition whose report is built only when it fails: `message()` is
/// the whole report.
template <std::invocable Message>
void check(bool condition, Message&& message, std::source_location where = std::source_location::current()) {
  if (!condition) fail(std::string(std::forward<Message>(message)()), where);
}

/// A preparation step that cannot go on when it throws (a run that cannot
/// start, a file that cannot be written): the case fails with `message`
/// followed by the error's own description.
template <std::invocable Step>
decltype(auto) prepare(std::string_view message, Step&& step,
                       std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(step)();
  } catch (const CaseFailure&) {
    throw;
  } catch (const std::exception& e) {
    fail(fmt::format("{}: {}", message, e.what()), where);
  }
}

}  // namespace live

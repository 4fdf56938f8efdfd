// Reading the tool's JSON answer, member by member.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "live/tool.h"

namespace live {

/// Keeps members in document order, so reports show the answer as printed.
using Json = nlohmann::ordered_json;

/// The tool's stdout as one JSON value, after lossy decoding and trimming of
/// Unicode white space (a byte-order mark is not white space). On failure the
/// case ends with "<message>: <reader's error>", or without a message with
/// "invalid JSON: <reader's error> — stdout: <decoded stdout>".
Json parse_stdout_json(const ToolOutput& output, std::optional<std::string_view> message,
                       std::source_location where = std::source_location::current());

/// The member `name` of `value`; null when `value` is not an object or lacks it.
const Json& member(const Json& value, std::string_view name);

/// Whether `value` is a JSON string holding exactly `text`.
bool equals_text(const Json& value, std::string_view text);

/// The elements of an array; any other value fails the case with `message`.
const Json::array_t& array_view(const Json& value, std::string_view message,
                                std::source_location where = std::source_location::current());

/// Element `index` of `array`; past the end fails the case.
const Json& element(const Json::array_t& array, std::size_t index,
                    std::source_location where = std::source_location::current());

/// The text of a JSON string; any other value fails the case.
std::string_view text_view(const Json& value, std::source_location where = std::source_location::current());

/// Equality check of a JSON value against a text: on a difference the case
/// fails with `message` (possibly empty), both sides as JSON, and the member
/// the value was read from.
void check_eq(const Json& observed, const char* expected, std::string_view message = {},
              std::source_location where = std::source_location::current());

/// Whether `value` is an object with a member `name` (one holding null counts).
bool has_member(const Json& value, std::string_view name);

}  // namespace live

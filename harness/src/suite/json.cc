#include "live/json.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "live/check.h"
#include "live/text.h"
#include "suite/case_context.h"
#include "suite/strict_json.h"
#include "system/utf8.h"

namespace live {
namespace {

/// Where each value the case has looked up lies in the answer it came from
/// ("options[1].label"), by address; for the failure of a check on it.
std::unordered_map<const void*, std::string>& paths() { return current_case().json_paths; }

std::string path_of(const void* value) {
  const auto it = paths().find(value);
  return it == paths().end() ? "" : it->second;
}

}  // namespace

Json parse_stdout_json(const ToolOutput& output, std::optional<std::string_view> message, std::source_location where) {
  const LossyText decoded = output.stdout_text();
  const std::string_view trimmed = trim_unicode_white_space(decoded);
  std::string error;
  // The reader would skip a byte-order mark on its own; here it is an error.
  if (trimmed.starts_with("\xEF\xBB\xBF")) {
    error = "a byte-order mark (U+FEFF) stands before the JSON value";
  } else {
    paths().clear();
    if (std::optional<Json> value = read_json_strictly<Json>(trimmed, &error)) return std::move(*value);
  }
  // The reader's error quotes the token it stopped in, which can be a whole stream.
  if (message) fail(fmt::format("{}: {}", *message, excerpt(error)), where);
  fail(fmt::format("invalid JSON: {} \u2014 stdout: {}", excerpt(error), excerpt(decoded)), where);
}

const Json& member(const Json& value, std::string_view name) {
  // A missing member is this one null, whose path is that of the last lookup.
  static const Json kNull;
  const std::string parent = path_of(&value);
  auto it = value.is_object() ? value.find(name) : value.end();
  const Json& found = value.is_object() && it != value.end() ? *it : kNull;
  paths()[&found] = parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
  return found;
}

bool equals_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

const Json::array_t& array_view(const Json& value, std::string_view message, std::source_location where) {
  if (!value.is_array()) fail(std::string(message), where);
  const Json::array_t& array = value.get_ref<const Json::array_t&>();
  paths()[&array] = path_of(&value);
  return array;
}

const Json& element(const Json::array_t& array, std::size_t index, std::source_location where) {
  if (index >= array.size()) fail(fmt::format("no element {} in an array of {}", index, array.size()), where);
  paths()[&array[index]] = fmt::format("{}[{}]", path_of(&array), index);
  return array[index];
}

std::string_view text_view(const Json& value, std::source_location where) {
  if (!value.is_string()) fail(fmt::format("expected a JSON string, got {}", describe(value)), where);
  return value.get_ref<const std::string&>();
}

void check_eq(const Json& observed, const char* expected, std::string_view message, std::source_location where) {
  if (observed == expected) return;
  // Both sides as JSON, and where the value lies in the answer.
  std::string report = equality_report(message, describe(observed), describe(Json(expected)));
  if (const std::string path = path_of(&observed); !path.empty()) report += fmt::format("\n  member: {}", path);
  fail(std::move(report), where);
}

bool has_member(const Json& value, std::string_view name) { return value.is_object() && value.contains(name); }

std::string describe(const Json& value) { return excerpt(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

}  // namespace live

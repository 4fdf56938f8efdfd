/*
 * Parses the tool's standard output as JSON and gives access to its parts. A case starts with
 * parse_stdout_json and walks down through member, which answers null for what is absent, while
 * array_view, element and text_view fail the case on a mismatch. The references and views they
 * return point into the parsed value, which must outlive them.
 */
#include "live/json.h"

#include <fmt/format.h>

#include "live/check.h"
#include "live/home.h"
#include "live/text.h"

namespace live {

void write_agent_registry(const std::filesystem::path& project_dir, std::string_view text) {
  const std::filesystem::path dir = project_dir / ".claude";
  std::filesystem::create_directories(dir);
  // Replaces an earlier registry; the text is not checked to be JSON.
  write_file(dir / "LIVE_AGENT_IDS.json", text);
}

Json parse_stdout_json(const ToolOutput& output, std::optional<std::string_view> message, std::source_location where) {
  // Must stay alive while `trimmed` is used, which is a view into it.
  const LossyText decoded = output.stdout_text();
  const std::string_view trimmed = trim_unicode_white_space(decoded);
  std::string error;
  // The reader would skip a byte-order mark on its own; here it is an error.
  if (trimmed.starts_with("\xEF\xBB\xBF")) {
    error = "a byte-order mark (U+FEFF) stands before the JSON value";
  } else {
    try {
      return Json::parse(trimmed);
    } catch (const Json::exception& e) {  // a syntax error, or a number out of a double's range
      error = e.what();
    }
  }
  // The reader's error quotes the token it stopped in, which can be a whole stream.
  if (message) fail(fmt::format("{}: {}", *message, excerpt(error)), where);
  fail(fmt::format("invalid JSON: {} \u2014 stdout: {}", excerpt(error), excerpt(decoded)), where);
}

const Json& member(const Json& value, std::string_view name) {
  // Static, so the reference stays valid after return. An absent member and one holding null look
  // alike here; has_member tells them apart.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

bool equals_text(const Json& value, std::string_view text) {
  // The type test comes first because get_ref throws on any other kind.
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

const Json::array_t& array_view(const Json& value, std::string_view message, std::source_location where) {
  if (!value.is_array()) fail(std::string(message), where);
  return value.get_ref<const Json::array_t&>();
}

const Json& element(const Json::array_t& array, std::size_t index, std::source_location where) {
  if (index >= array.size()) fail(fmt::format("no element {} in an array of {}", index, array.size()), where);
  return array[index];
}

std::string_view text_view(const Json& value, std::source_location where) {
  if (!value.is_string()) fail(fmt::format("expected a JSON string, got {}", describe(value)), where);
  return value.get_ref<const std::string&>();
}

bool has_member(const Json& value, std::string_view name) { return value.is_object() && value.contains(name); }

// Ill-formed UTF-8 is replaced, since dump would otherwise throw while a failure message is being
// built.
std::string describe(const Json& value) { return excerpt(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

}  // namespace live

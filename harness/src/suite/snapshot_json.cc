/*
 * Reads text as one JSON object or array, redacts it, and compares it with a snapshot's JSON or
 * merges the two. redacted_answer prepares the run's side and read_json_section the snapshot's;
 * json_differences and merge_json then walk both trees in step. "[..]" in a string and a member
 * named "..." are the wildcards for both walks. The walks are recursive, so each reader limits the
 * depth on the raw text before it parses.
 */
#include "suite/snapshot_json.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "suite/snapshot_format.h"
#include "suite/snapshot_match.h"
#include "suite/snapshot_redaction.h"
#include "suite/strict_json.h"
#include "system/utf8.h"

namespace live::snap {
namespace {

/// Standard output larger than this is never read as JSON: the reader takes
/// about sixteen times the text in memory.
constexpr std::size_t kMaxJsonBytes = std::size_t{16} << 20;
/// JSON nested deeper than this is compared as text: nothing walks it.
constexpr int kMaxJsonDepth = 64;

/// Whether the JSON text nests arrays and objects at most `limit` deep.
bool shallow_json(std::string_view text, int limit) {
  // Counts brackets without parsing, so it also works on text that is not valid JSON; judging that
  // is left to the parser. With limit 1, "[[1]]" fails at its second bracket.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and a bracket inside a
        // string is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

/// Standard output as the one JSON object or array it holds, if it does
/// (and nests it at most kMaxJsonDepth deep).
std::optional<Json> json_answer(std::string_view out, std::string* error) {
  // error may be null, so each refusal tests it before writing the reason.
  if (out.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(out)) {
    if (error) *error = "it is not UTF-8 text without a byte-order mark";
    return std::nullopt;
  }
  if (out.size() > kMaxJsonBytes) {
    if (error) *error = fmt::format("it is larger than {} MiB, the most read as JSON", kMaxJsonBytes >> 20);
    return std::nullopt;
  }
  // Comes before the parse, so that no deeply nested tree is ever built.
  if (!shallow_json(out, kMaxJsonDepth)) {
    if (error) *error = fmt::format("it nests deeper than {} levels", kMaxJsonDepth);
    return std::nullopt;
  }
  std::string why;
  std::optional<Json> value = read_json_strictly<Json>(out, &why);
  // A lone number or string is valid JSON, but it is refused here and so gives no answer.
  if (value && (value->is_object() || value->is_array())) return value;
  if (error) *error = value ? "it is not an object or an array" : why;
  return std::nullopt;
}

// One line without spacing, for messages. Invalid UTF-8 is replaced, where the default handler
// would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

/// Redacts `value` in place; false, with `*merged` the name, when two
/// members of one object would then have one name, and one would be lost.
bool redact_json(Json& value, const SnapshotRun& run, std::string* merged) {
  // Compares by value: with the pid "4711", any integer 4711 in the answer turns into the string
  // "[PID]".
  if (value.is_number_integer() && !run.pid.empty() && fmt::format("{}", value.get<std::int64_t>()) == run.pid) {
    value = "[PID]";
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    redact(text, run);
    value = text;
  } else if (value.is_object()) {
    // Names too: a member may be named by a path or a pid.
    Json redacted = Json::object();
    // A member's name cannot be changed in place, so the object is built again under the redacted
    // names.
    for (auto& [key, member] : value.items()) {
      std::string name = key;
      redact(name, run);
      if (!redact_json(member, run, merged)) return false;
      if (redacted.contains(name)) {
        *merged = name;
        // Members moved so far are gone from value, so after false it is incomplete and must not
        // be used. redacted_answer discards it.
        return false;
      }
      redacted[name] = std::move(member);
    }
    value = std::move(redacted);
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (!redact_json(element, run, merged)) return false;
    }
  }
  return true;
}

// At the top "a" stays "a"; below it "b" becomes "a.b".
std::string member_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string shown_path(const std::string& path) { return path.empty() ? "the whole answer" : path; }

/// Each difference between `value` and the snapshot's `pattern`, by path.
void add_differences(const Json& pattern, const Json& value, const std::string& path, std::vector<std::string>& out) {
  // A lone "[..]" stands for a value of any type, so it is tested before the types are compared.
  if (pattern.is_string() && pattern.get<std::string>() == kAnyText) return;
  // With other text around the wildcard the value has to be a string as well. If it is not, the
  // pair falls through to the plain comparison at the end.
  if (pattern.is_string() && value.is_string() && pattern.get<std::string>().find(kAnyText) != std::string::npos) {
    if (!text_matches(pattern.get<std::string>(), value.get<std::string>())) {
      out.push_back(fmt::format("{}: {}, the snapshot has {}", shown_path(path), dump(value), dump(pattern)));
    }
    return;
  }
  if (pattern.is_object() && value.is_object()) {
    for (const auto& [key, expected] : pattern.items()) {
      // The member "..." is only a marker, and its own value is ignored.
      if (key == kAnyLines) continue;
      const auto found = value.find(key);
      if (found == value.end()) {
        out.push_back(fmt::format("{}: missing, the snapshot has {}", member_path(path, key), dump(expected)));
      } else {
        add_differences(expected, *found, member_path(path, key), out);
      }
    }
    // With "..." in the pattern, members it does not list are allowed: {"a": 1, "...": 0} accepts
    // {"a": 1, "b": 2}, while {"a": 1} alone reports b.
    if (pattern.contains(std::string(kAnyLines))) return;
    for (const auto& [key, observed] : value.items()) {
      if (!pattern.contains(key)) {
        out.push_back(fmt::format("{}: {}, not in the snapshot", member_path(path, key), dump(observed)));
      }
    }
    return;
  }
  if (pattern.is_array() && value.is_array()) {
    if (pattern.size() != value.size()) {
      out.push_back(fmt::format("{}: {} elements, the snapshot has {}", shown_path(path), value.size(),
                                pattern.size()));
    }
    // Goes up to the shorter length. With 3 elements in the snapshot and 2 in the answer, the
    // count is reported and elements 0 and 1 are still compared.
    for (std::size_t i = 0; i < std::min(pattern.size(), value.size()); ++i) {
      add_differences(pattern[i], value[i], fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  // Reached by plain values and by values of different kinds, such as an object against an array.
  if (pattern != value)
    out.push_back(fmt::format("{}: {}, the snapshot has {}", shown_path(path), dump(value), dump(pattern)));
}

}  // namespace

// Looks at names as well as values. "..." counts only as a whole member name; as a string value it
// is ordinary text.
bool has_wildcards(const Json& value) {
  if (value.is_string()) return value.get<std::string>().find(kAnyText) != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == kAnyLines || key.find(kAnyText) != std::string::npos || has_wildcards(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_wildcards(element)) return true;
    }
  }
  return false;
}

// Gives nothing if the text is not an object or array, or if redaction would merge two members.
// set_content then treats the content as text.
std::optional<Json> redacted_answer(std::string_view out, const SnapshotRun& run, std::string* error) {
  std::optional<Json> answer = json_answer(out, error);
  check_time(run);
  std::string merged;
  if (answer && !redact_json(*answer, run, &merged)) {
    if (error) *error = fmt::format("two members of one object are both named {} once redacted", dump(merged));
    return std::nullopt;
  }
  return answer;
}

// Throws where json_answer returns nothing, and does not insist on an object or array, so a
// section may be just the string "[..]", which matches any answer.
Json read_json_section(std::string_view text) {
  if (!shallow_json(text, kMaxJsonDepth)) {
    throw std::invalid_argument(fmt::format("its stdout section nests deeper than {} levels", kMaxJsonDepth));
  }
  std::string error;
  std::optional<Json> pattern = read_json_strictly<Json>(text, &error);
  if (!pattern) throw std::invalid_argument(fmt::format("its stdout section is not JSON: {}", error));
  return std::move(*pattern);
}

// An empty result means that the two match; content_matches relies on this.
std::string json_differences(const Json& pattern, const Json& value) {
  std::vector<std::string> differences;
  add_differences(pattern, value, "", differences);
  std::string shown;
  for (const std::string& difference : differences) shown += "  " + difference + "\n";
  return shown;
}

// Gives the new value with the pattern's wildcards kept where they still match. From {"a": "[..]",
// "b": 1, "...": 0} and {"a": 5, "c": 2} comes {"a": "[..]", "...": 0}.
Json merge_json(const Json& pattern, const Json& value) {
  if (pattern.is_string() && pattern.get<std::string>() == kAnyText) return pattern;
  if (pattern.is_string() && value.is_string() && pattern.get<std::string>().find(kAnyText) != std::string::npos &&
      text_matches(pattern.get<std::string>(), value.get<std::string>())) {
    return pattern;
  }
  if (pattern.is_object() && value.is_object()) {
    Json merged = Json::object();
    const bool open = pattern.contains(std::string(kAnyLines));
    // Goes through the value's members, so those that only the pattern has are dropped.
    for (const auto& [key, observed] : value.items()) {
      const auto found = pattern.find(key);
      if (found != pattern.end()) {
        merged[key] = merge_json(*found, observed);
      } else if (!open) {
        // Under "..." an unlisted member is already covered, so it is added only when the pattern
        // lacks that marker.
        merged[key] = observed;
      }
    }
    if (open) merged[std::string(kAnyLines)] = pattern[std::string(kAnyLines)];
    return merged;
  }
  // Elements are merged by index, which needs equal lengths. Otherwise the new array is taken
  // whole and wildcards within the old one are lost.
  if (pattern.is_array() && value.is_array() && pattern.size() == value.size()) {
    Json merged = Json::array();
    for (std::size_t i = 0; i < value.size(); ++i) merged.push_back(merge_json(pattern[i], value[i]));
    return merged;
  }
  return value;
}

// For standard output, which has its own header. Home entries call append_json_lines directly,
// under their "content (json)" line.
void append_json(std::string& file, const Json& value) {
  append_header(file, kJsonStdoutHeader);
  append_json_lines(file, value);
}

void append_json_lines(std::string& file, const Json& value) {
  // Line ends inside strings are escaped by dump, so the text breaks only where the layout does.
  const std::string pretty = value.dump(2, ' ', false, Json::error_handler_t::replace);
  // After the last line at is size + 1, which ends the loop. dump puts no line end after the
  // value, so no empty line follows.
  for (std::size_t at = 0; at <= pretty.size();) {
    const std::size_t end = std::min(pretty.find('\n', at), pretty.size());
    append_line(file, std::string_view(pretty).substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace live::snap

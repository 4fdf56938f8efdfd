// One reader for every JSON text the tool writes, stricter than the JSON
// library alone: its reader takes a NUL byte for the end of the text, keeps
// the last of two members with one name, and throws out_of_range, not a
// parse error, for a number past a double's range. Each would let a faulty
// answer pass for a good one, or end a case with an exception.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace live {

/// `text` as exactly one JSON value, or nullopt with `*error` saying what
/// is wrong: the reader's own error, a NUL byte anywhere, or a member named
/// twice in one object. `Json` is nlohmann::json or nlohmann::ordered_json.
template <typename Json>
std::optional<Json> read_json_strictly(std::string_view text, std::string* error) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    *error = fmt::format("a NUL byte at byte {}, where JSON text has none", nul);
    return std::nullopt;
  }
  struct Twice {
    std::string name;
  };
  // The names seen so far in each object being read, innermost last.
  std::vector<std::set<std::string>> names;
  const auto check = [&](int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (event == Event::object_start) {
      names.emplace_back();
    } else if (event == Event::object_end && !names.empty()) {
      names.pop_back();
    } else if (event == Event::key && !names.empty() &&
               !names.back().insert(parsed.template get<std::string>()).second) {
      throw Twice{parsed.template get<std::string>()};
    }
    return true;
  };
  try {
    return Json::parse(text, check);
  } catch (const Twice& twice) {
    *error = fmt::format("the member {} is named twice in one object", Json(twice.name).dump());
  } catch (const typename Json::exception& e) {  // a syntax error, or a number out of a double's range
    *error = e.what();
  }
  return std::nullopt;
}

}  // namespace live

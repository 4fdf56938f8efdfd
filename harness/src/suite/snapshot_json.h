// A snapshot's standard output that is one JSON value: the run's answer read
// and redacted, the "--- stdout (json)" section read, the two compared by
// member (any order, numbers by value, "[..]" for any value, a member
// "...": "[..]" for members not listed), merged for an update and written
// pretty-printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "suite/snapshot.h"

namespace live::snap {

using Json = nlohmann::json;

/// Whether `value` holds what a snapshot would read as a wildcard: a string
/// with "[..]", or a member "...". Such an answer is written as text, where
/// it is escaped, so that a tool can never write wildcards of its own.
bool has_wildcards(const Json& value);

/// The answer in `out`, redacted, if it is one JSON object or array that
/// stays one with redactions; `*error` says why not otherwise.
std::optional<Json> redacted_answer(std::string_view out, const SnapshotRun& run, std::string* error = nullptr);

/// The JSON section's text as its value. Throws std::invalid_argument with
/// what is wrong when it is not one.
Json read_json_section(std::string_view text);

/// Each difference between `value` and the snapshot's `pattern`, by member
/// path, one indented line each; empty when they match.
std::string json_differences(const Json& pattern, const Json& value);

/// `value` as an update writes it: the snapshot's wildcards kept where
/// they still match.
Json merge_json(const Json& pattern, const Json& value);

/// Appends the JSON section for `value`, pretty-printed.
void append_json(std::string& file, const Json& value);

/// Appends `value` pretty-printed, each line indented, without a header.
void append_json_lines(std::string& file, const Json& value);

}  // namespace live::snap

/*
 * Tests how a tool's standard output becomes JSON and how cases look values up in it. with_stdout
 * wraps plain bytes as a tool's result, and parse turns either outcome of parse_stdout_json into
 * one string, so a table can hold values and failures side by side. The lookups are tested on
 * documents parsed directly: a missing member reads as null, while a value of the wrong type or an
 * index out of range raises CaseFailure.
 */
#include "live/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "live/check.h"
#include "live/tool.h"
#include "system/process.h"

namespace live {
namespace {

// Stands in for a run that exited with 0, so no process has to be started.
ToolOutput with_stdout(std::string_view bytes) {
  auto result = std::make_shared<ProcessResult>();
  result->out.append(bytes);
  result->status.code = 0;
  return ToolOutput(std::move(result));
}

/// The parsed value's rendering, or "FAIL: <message>".
std::string parse(std::string_view bytes, std::optional<std::string_view> message) {
  try {
    return describe(parse_stdout_json(with_stdout(bytes), message));
  } catch (const CaseFailure& f) {
    return "FAIL: " + f.message();
  }
}

// White space is trimmed by Unicode's rules, but a byte-order mark is refused by name. A bad byte
// inside a string becomes U+FFFD and parsing goes on; outside a string it is a syntax error, like
// a second document or a log line.
TEST(ParseStdoutJson, TrimsWhiteSpaceAndAcceptsExactlyOneValue) {
  struct Case {
    const char* name;
    std::string stdout_bytes;
    std::string result;  // rendering, or the start of the failure
  };
  const Case cases[] = {
      {"line end after", "{\"kind\":\"auto\"}\n", R"({"kind":"auto"})"},
      {"blank lines and CR before", "\r\n\n  {\"a\":1}\r\n", R"({"a":1})"},
      {"Unicode white space around", "\xE2\x80\xA8[1]\xC2\xA0", "[1]"},
      {"members keep their order", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"top-level string", "\"x\"", "\"x\""},
      {"bad byte inside a string", "[\"a\xFF\"]", "[\"a\xEF\xBF\xBD\"]"},
      {"bad byte outside", "[1]\xFF", "FAIL: valid JSON on pick: [json.exception.parse_error.101]"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "FAIL: valid JSON on pick: a byte-order mark"},
      {"two documents", "{}\n{}", "FAIL: valid JSON on pick: [json.exception.parse_error.101]"},
      {"log line after", "{}\nINFO done", "FAIL: valid JSON on pick: [json.exception.parse_error.101]"},
      {"empty", "", "FAIL: valid JSON on pick: [json.exception.parse_error.101]"},
      // Valid syntax, but no double holds it: refused, in the case's own words.
      {"number beyond a double", R"({"kind":"pick","n":1e400})",
       "FAIL: valid JSON on pick: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = parse(c.stdout_bytes, "valid JSON on pick");
    // Only the start is compared, because the parser's own explanation follows its error number.
    EXPECT_TRUE(got.starts_with(c.result)) << got;
  }
}

// The failure quotes the output as it came, with the spaces and line end that parsing trims, so a
// reader sees what the tool really printed. An empty output still gets the label.
TEST(ParseStdoutJson, WithoutMessageShowsTheWholeOutput) {
  std::string got = parse(" nope \n", std::nullopt);
  EXPECT_TRUE(got.starts_with("FAIL: invalid JSON: [json.exception.parse_error.101]")) << got;
  EXPECT_TRUE(got.ends_with(" \xE2\x80\x94 stdout:  nope \n")) << got;
  EXPECT_TRUE(parse("", std::nullopt).ends_with(" \xE2\x80\x94 stdout: "));
  EXPECT_EQ(
      parse("-1e400", std::nullopt),
      "FAIL: invalid JSON: [json.exception.out_of_range.406] number overflow parsing '-1e400' \xE2\x80\x94 stdout: "
      "-1e400");
}

TEST(Lookups, BehaveAtTheEdges) {
  const Json doc = Json::parse(R"({"kind":["auto"],"k2":null,"n":2,"s":"2","e":"","opts":{"a":1}})");
  const Json top_array = Json::parse("[1,2]");

  // Looking up a member in an array or a string gives null, as a missing name does, so lookups
  // need no type check first.
  EXPECT_TRUE(member(doc, "missing").is_null());
  EXPECT_TRUE(member(top_array, "kind").is_null());
  EXPECT_TRUE(member(Json("text"), "kind").is_null());

  // Nothing is converted for the comparison: a one-element array, null and the number 2 all differ
  // from the text.
  EXPECT_FALSE(equals_text(member(doc, "kind"), "auto"));  // ["auto"]
  EXPECT_FALSE(equals_text(member(doc, "k2"), "auto"));    // null
  EXPECT_FALSE(equals_text(member(doc, "n"), "2"));        // the number 2
  EXPECT_TRUE(equals_text(member(doc, "s"), "2"));
  EXPECT_TRUE(equals_text(member(doc, "e"), ""));
  EXPECT_THROW(check_eq(member(doc, "kind"), "auto"), CaseFailure);
  EXPECT_THROW(check_eq(member(doc, "n"), "2"), CaseFailure);
  EXPECT_NO_THROW(check_eq(member(doc, "s"), "2"));

  try {
    // The second argument is the whole failure message, so it has to make sense alone.
    array_view(member(doc, "opts"), "options array");
    ADD_FAILURE() << "an object passed as an array";
  } catch (const CaseFailure& f) {
    EXPECT_EQ(f.message(), "options array");
  }
  EXPECT_EQ(array_view(top_array, "x").size(), 2u);
  // Indexes count from 0, so 2 is the first one past the end of [1,2].
  EXPECT_THROW(element(array_view(top_array, "x"), 2), CaseFailure);
  EXPECT_THROW(text_view(member(doc, "n")), CaseFailure);
  EXPECT_EQ(text_view(member(doc, "e")), "");

  // Tells a member that is null from one that is missing, which member cannot, as it gives null
  // for both.
  EXPECT_TRUE(has_member(doc, "k2"));  // present though null
  EXPECT_FALSE(has_member(doc, "missing"));
  EXPECT_FALSE(has_member(top_array, "kind"));
}

}  // namespace
}  // namespace live

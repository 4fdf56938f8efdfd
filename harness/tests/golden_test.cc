/*
 * Tests the reading of golden files, the recorded exit codes and standard output that cases
 * compare a tool against. Most tests write their own files into a scratch directory and pass it to
 * the readers, so they don't depend on the recorded files; the last one reads those by name alone.
 * Exit codes are trimmed and parsed strictly, output is returned byte for byte, and a file that
 * cannot be used raises CaseFailure with its path or content in the message.
 */
#include "live/golden.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "live/check.h"
#include "live/home.h"
#include "suite/build_config.h"

namespace live {
namespace {

using namespace std::string_view_literals;

TEST(GoldenDir, IsTheDirectoryTheSuiteWasBuiltWith) {
  EXPECT_EQ(golden_dir(), std::filesystem::path(build_config::kGoldenDir).make_preferred());
}

// White space is trimmed only at the ends and includes Unicode's, so a no-break space around 3 is
// dropped but one between 1 and 2 is an invalid digit. A byte-order mark is not white space.
// 2147483648 is one more than a signed 32-bit integer holds.
TEST(ReadGoldenExitcode, TrimsUnicodeWhiteSpaceAndParsesStrictly) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
    std::optional<int32_t> value;
    std::string failure;  // start of the failure message when there is no value
  };
  // clang-format off
  const Case cases[] = {
      {"zero with line end", "0\n", 0, ""},
      {"spaces around", " 2 ", 2, ""},
      {"plus sign", "+1", 1, ""},
      {"minus one", "-1", -1, ""},
      {"CRLF", "1\r\n", 1, ""},
      {"no-break and ideographic spaces", "\xC2\xA0" "3" "\xE3\x80\x80", 3, ""},
      {"empty", "", std::nullopt, "cannot parse an integer from empty text"},
      {"hex", "0x1", std::nullopt, "invalid digit in text"},
      {"decimal point", "1.0", std::nullopt, "invalid digit in text"},
      {"above the range", "2147483648", std::nullopt, "number too large for a signed 32-bit integer"},
      {"byte-order mark", "\xEF\xBB\xBF" "0", std::nullopt, "invalid digit in text (in {}: \"\\u{{FEFF}}0\")"},
      {"shown with its line end", "0x1\n", std::nullopt, "invalid digit in text (in {}: \"0x1\\n\")"},
      {"no-break space inside", "1\xC2\xA0" "2", std::nullopt, "invalid digit in text (in {}: \"1\\u{{00A0}}2\")"},
      {"not UTF-8", "0\xFF", std::nullopt, "Failed to read {}: stream did not contain valid UTF-8"},
      {"missing", std::nullopt, std::nullopt, "Failed to read {}: No such file or directory"},
  };
  // clang-format on
  IsolatedHome dir;  // an empty scratch directory
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // The case's name doubles as the file's name, so the cases don't overwrite each other. Without
    // content no file is made, which is the "missing" case.
    if (c.content) write_file(dir.path() / (name + ".exitcode"), *c.content);
    // Stays empty when the read throws, so the one comparison below also tells whether a failure
    // was due.
    std::optional<int32_t> value;
    std::string failure;
    try {
      value = read_golden_exitcode(dir.path(), name);
    } catch (const CaseFailure& f) {
      failure = f.message();
    }
    EXPECT_EQ(value, c.value);
    const std::string path = (dir.path() / (name + ".exitcode")).string();
    EXPECT_TRUE(failure.starts_with(fmt::format(fmt::runtime(c.failure), path))) << failure;
  }
}

TEST(ReadGoldenStdout, ReturnsTheBytesUnaltered) {
  IsolatedHome dir;                                       // an empty scratch directory
  // The sv suffix keeps the length known to the compiler, 14 bytes; a plain literal would end at
  // the NUL, after 7.
  const std::string bytes{"line\r\n\xFF\x00tail\n\n"sv};  // all of it, past the NUL
  write_file(dir.path() / "raw.stdout", bytes);
  EXPECT_EQ(read_golden_stdout(dir.path(), "raw"), bytes);
  try {
    read_golden_stdout(dir.path(), "absent");
    ADD_FAILURE() << "read a missing file";
  } catch (const CaseFailure& f) {
    EXPECT_EQ(f.message(), "Failed to read " + (dir.path() / "absent.stdout").string() + ": No such file or directory");
  }
}

TEST(ReadGoldenFiles, TheShippedOnesParse) {
  for (const char* name : {"list_empty", "list_psyches_empty", "pulse_wait_too_short", "psyche_download_none",
                           "clear_psyche_none", "psyche_download_exists"}) {
    SCOPED_TRACE(name);
    // Only that the files exist and parse is checked here, not which codes they hold.
    EXPECT_NO_THROW(read_golden_exitcode(name));
  }
  EXPECT_NO_THROW(read_golden_stdout("list_empty"));
}

}  // namespace
}  // namespace live

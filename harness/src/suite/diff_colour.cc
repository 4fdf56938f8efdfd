/*
 * Settles colour in order of precedence: NO_COLOR, even set to nothing, or a GoogleTest output
 * flag turns it off, then an explicit colour flag decides, and only "auto" consults the terminal.
 */
#include "suite/diff_colour.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "system/console.h"

namespace live {

bool colour_diffs() {
  if (std::getenv("NO_COLOR") != nullptr || !std::string(GTEST_FLAG_GET(output)).empty()) return false;
  const std::string flag = GTEST_FLAG_GET(color);
  if (flag == "yes" || flag == "true" || flag == "t" || flag == "1") return true;
  if (flag != "auto") return false;
  const char* term = std::getenv("TERM");
  return stdout_is_terminal() && term != nullptr && std::string_view(term) != "dumb";
}

}  // namespace live

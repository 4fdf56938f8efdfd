// Golden cases for `vek live`: each runs the tool once in a throw-away home
// and compares what it did with the golden files and the case's own markers.

#include <gtest/gtest.h>

#include <array>

#include "live/check.h"
#include "live/home.h"
#include "live/registry.h"
#include "live/tool.h"

namespace {

using namespace live;

constexpr std::array<CaseEntry, 0> kCases = {};
static_assert(names_ascending(kCases), "registry rows must be sorted by name");

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_cases(kCases);
  return RUN_ALL_TESTS();
}

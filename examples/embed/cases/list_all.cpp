// This project's own case, beside the suite's cases: `vek live list --all`
// in an empty home, its exit code and standard output against golden files.
#include <array>

#include "live/case.h"
#include "live/check.h"
#include "live/golden.h"
#include "live/home.h"
#include "live/tool.h"
#include "live/vek.h"

namespace {

using namespace live;

LIVE_CASE(golden_list_all_empty) {
  IsolatedHome home = make_home();
  const ToolOutput out = prepare("failed to run vek live list --all",
                                 [&] { return live_command(home.path()).add_arg("list").add_arg("--all").run(); });
  check_golden_exit_code(out, "list_all_empty");
  check_golden_stdout(out.stdout_bytes(), "list_all_empty");
}

/// The registry, sorted by name.
constexpr std::array kCases = {
    LIVE_ENTRY(golden_list_all_empty),
};
static_assert(names_ascending(kCases), LIVE_REGISTRY_ORDER_MESSAGE);

}  // namespace

int main(int argc, char** argv) { return live::run_vek_suite(argc, argv, kCases); }

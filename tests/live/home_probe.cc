// Makes a home and runs `<tool> live probe` in it, as a case would, under
// whatever VEK_BINARY this process was given. Prints the settings file on
// the first line, then the tool's stdout; a run error exits 3, any other
// error 4.
#include <iostream>

#include "live/vek.h"
#include "system/files.h"
#include "system/process.h"

int main() {
  try {
    live::IsolatedHome home = live::make_home();
    std::cout << live::read_file(home.path() / ".claude" / "settings.json") << '\n';
    live::ToolOutput output = live::live_command(home.path()).add_arg("probe").run();
    std::cout << output.stdout_bytes();
    return 0;
  } catch (const live::RunError& e) {
    std::cout << "run error: " << e.what() << '\n';
    return 3;
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << '\n';
    return 4;
  }
}

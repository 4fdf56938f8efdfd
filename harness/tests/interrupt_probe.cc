// Watches for interrupts as the suite does, makes a home and fills it
// without end, as a case writing its fixtures would, until a write fails
// (as the case would then fail); writes its pid and the home's path to the
// file named by its argument once it has begun.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "live/home.h"
#include "system/console.h"
#include "system/files.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  live::watch_interrupts();
  live::IsolatedHome home;
  try {
    for (unsigned long i = 0;; ++i) {
      const std::filesystem::path dir = home.path() / "repo" / fmt::format("d{}", i % 64);
      std::filesystem::create_directories(dir);
      live::write_file(dir / "fixture", "x");
      if (i == 64) live::write_file(argv[1], fmt::format("{} {}", ::getpid(), home.path().string()));
    }
  } catch (const std::exception&) {
    // The home went away under us: the interruption is being handled, and
    // the home's release waits for it.
  }
  return 1;
}

// POSIX: the environment is bytes, and names compare as bytes.
#include "system/environment.h"

#include <sys/stat.h>

#include <cstdlib>

#include "system/process_backend.h"

// As the system declares it, where it does (a unity batch may hold <unistd.h>).
extern "C" char** environ;

namespace live {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

void fix_file_mode_mask() { ::umask(static_cast<mode_t>(kFileModeMask)); }

namespace backend {

std::vector<std::string> parent_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool same_variable(std::string_view a, std::string_view b) { return a == b; }

}  // namespace backend
}  // namespace live

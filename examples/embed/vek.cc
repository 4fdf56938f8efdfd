// The example project's vek: it runs the reference vek with the same
// arguments. EMBED_VEK_BROKEN=1 makes it fail every call instead, which shows
// that the golden cases run this vek and not the suite's own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int, char** argv) {
  if (const char* broken = std::getenv("EMBED_VEK_BROKEN"); broken != nullptr && broken[0] == '1') {
    std::fputs("embedded vek: broken on purpose\n", stderr);
    return 42;
  }
  char reference[] = REFERENCE_VEK;
  argv[0] = reference;
  ::execv(reference, argv);
  std::perror("embedded vek: cannot run " REFERENCE_VEK);
  return 127;
}

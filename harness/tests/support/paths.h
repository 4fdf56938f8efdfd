// Where a test program finds the programs and directories it uses, as the
// build placed them. Each program defines those it uses in a source file of
// its own that CMake generates (live_program_paths), so that no other source
// holds a path of the build tree: a clone elsewhere compiles to the same
// objects, and a compiler cache serves it.
#pragma once

extern const char* const GOLDEN_LIVE;       ///< the golden suite
extern const char* const GOLDEN_LIVE_ALT;   ///< the golden suite on the scratch golden directory
extern const char* const ALT_GOLDEN_DIR;    ///< that scratch golden directory
extern const char* const PATHS_LIVE;        ///< the cases of the paths that succeed
extern const char* const PATHS_GOLDEN_DIR;  ///< their golden directory
extern const char* const FAKE_VEK;          ///< the fault-injecting fake vek
extern const char* const SUITE_TESTS;       ///< the suite's own tests of the golden suite
extern const char* const FAKE_DAEMON;       ///< what a misbehaving tool leaves behind (POSIX)
extern const char* const FAKES_DIR;         ///< the harness's fake tools (fake.sh)
extern const char* const HOME_PROBE;        ///< a home and one run, as a case makes them
extern const char* const INTERRUPT_PROBE;   ///< fills a home until interrupted
extern const char* const WIN_PROBE;         ///< the Windows process layer's probe
extern const char* const VEK;               ///< the reference vek

// Linked into every program of a ThreadSanitizer build (warnings.cmake).
// ThreadSanitizer waits a second at exit whenever another thread still runs,
// for it to report; the suite's programs always have one (the watch for
// interruptions), so every test program would end a second late.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

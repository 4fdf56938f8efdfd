// The time bounds of the suite's own tests, scaled for the build and the
// machine: a sanitized or emulated build, or a busy machine, gets more time,
// never a different verdict.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#ifndef LIVE_TEST_BUILD_SCALE
#define LIVE_TEST_BUILD_SCALE 1
#endif

namespace live {

/// How many times longer than with a plain build on an idle machine a test
/// may take: the build's own factor (LIVE_TEST_BUILD_SCALE, set by CMake for
/// sanitizers and emulators) times LIVE_TEST_TIME_SCALE from the
/// environment (a whole number from 1 to 100, for a busy machine).
inline int time_scale() {
  static const int scale = [] {
    int factor = 1;
    if (const char* given = std::getenv("LIVE_TEST_TIME_SCALE"); given != nullptr && *given != '\0') {
      const std::string_view text = given;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), factor);
      if (error != std::errc() || end != text.data() + text.size() || factor < 1 || factor > 100) {
        throw std::invalid_argument("LIVE_TEST_TIME_SCALE: '" + std::string(text) +
                                    "' is not a whole number from 1 to 100");
      }
    }
    return LIVE_TEST_BUILD_SCALE * factor;
  }();
  return scale;
}

/// `bound` as this build on this machine gets it.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * time_scale();
}

}  // namespace live

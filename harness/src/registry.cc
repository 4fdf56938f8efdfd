/*
 * Hands the suite's cases to GoogleTest and turns what a case throws into a test failure.
 * register_cases gives GoogleTest one factory per entry; when a test is run, its factory builds a
 * RegisteredCase, whose TestBody clears the case record, calls the entry's body and reports a
 * CaseFailure or another standard exception at a source line.
 */
#include "live/registry.h"

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "live/check.h"
#include "live/report.h"

namespace live {
namespace {

class RegisteredCase : public testing::Test {
 public:
  explicit RegisteredCase(const CaseEntry& entry) : entry_(entry) {}

  void TestBody() override {
    current_case_record() = {};
    try {
      entry_.body();
    } catch (const CaseFailure& failure) {
      report(failure.where().file_name(), failure.where().line(), failure.message());
    } catch (const std::exception& error) {
      // This exception carries no source location, so the failure points at the case's own start
      // line.
      report(std::string(entry_.span.file).c_str(), entry_.span.start_line, error.what());
    }
  }

 private:
  /// Reports the failure; the runner's trace beside it gives the command as
  /// a shell line to paste (the case's home is gone by then, with its fixtures).
  void report(const char* file, unsigned line, const std::string& message) {
    const std::string& command = current_case_record().last_command;
    if (command.empty()) {
      ADD_FAILURE_AT(file, static_cast<int>(line)) << message;
      return;
    }
    testing::ScopedTrace trace(file, static_cast<int>(line), "reproduce: " + command);
    ADD_FAILURE_AT(file, static_cast<int>(line)) << message;
  }

  const CaseEntry& entry_;
};

}  // namespace

void register_cases(std::span<const CaseEntry> cases) {
  for (const CaseEntry& entry : cases) {
    const std::string name(entry.name);
    const std::string file(entry.span.file);
    testing::RegisterTest(std::string(kSuiteName).c_str(), name.c_str(), nullptr, nullptr, file.c_str(),
                          static_cast<int>(entry.span.start_line),
                          [&entry]() -> testing::Test* { return new RegisteredCase(entry); });
  }
}

}  // namespace live

#include "live/registry.h"

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "live/check.h"

namespace live {
namespace {

class RegisteredCase : public testing::Test {
 public:
  explicit RegisteredCase(const CaseEntry& entry) : entry_(entry) {}

  void TestBody() override {
    try {
      entry_.body();
    } catch (const CaseFailure& failure) {
      ADD_FAILURE_AT(failure.where().file_name(), static_cast<int>(failure.where().line())) << failure.message();
    } catch (const std::exception& error) {
      ADD_FAILURE_AT(std::string(entry_.span.file).c_str(), static_cast<int>(entry_.span.start_line)) << error.what();
    }
  }

 private:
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

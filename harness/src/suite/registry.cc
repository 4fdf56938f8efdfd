#include "suite/registry.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "live/check.h"
#include "suite/case_context.h"
#include "suite/snapshot_check.h"
#include "suite/suite_run.h"

namespace live {
namespace {

class RegisteredCase : public testing::Test {
 public:
  RegisteredCase(const CaseEntry& entry, SuiteRun& run) : entry_(entry), run_(run) {}

  void TestBody() override {
    begin_case(run_);
    try {
      entry_.body();
      // Last, once the case's own checks have passed; reported at the case.
      try {
        check_snapshot(entry_.name, [&] {
          CaseContext& context = current_case();
          context.homes_made.clear();
          context.capture.reset();
          entry_.body();
        });
      } catch (const CaseFailure& failure) {
        report(std::string(entry_.span.file).c_str(), entry_.span.start_line, failure.message());
      }
    } catch (const CaseFailure& failure) {
      report(failure.where().file_name(), failure.where().line(), failure.message());
    } catch (const std::exception& error) {
      report(std::string(entry_.span.file).c_str(), entry_.span.start_line, error.what());
    }
    CaseContext& context = current_case();
    for (const auto& home : context.homes_kept) {
      fmt::print("home kept: {}\n", home.string());
      RecordProperty("home", home.string());
    }
    for (const auto& left : context.homes_left_behind) {
      ADD_FAILURE_AT(std::string(entry_.span.file).c_str(), static_cast<int>(entry_.span.start_line))
          << "home left behind: " << left;
    }
    end_case();  // the capture can be large: it goes with the case, and so does all the rest
  }

 private:
  /// Reports the failure; the runner's trace beside it gives the command as
  /// a shell line to paste (the case's home is gone by then, with its
  /// fixtures, unless homes are kept) and where the tool's full output is.
  void report(const char* file, unsigned line, const std::string& message) {
    const CaseContext& context = current_case();
    std::optional<testing::ScopedTrace> output;
    std::optional<testing::ScopedTrace> command;
    if (context.capture)
      output.emplace(file, static_cast<int>(line), run_.saved_output().save(entry_.name, *context.capture));
    if (!context.last_command.empty()) {
      // The line names the case's home, which is gone by now unless homes are kept.
      const char* home_note = context.keep_homes
                                  ? ""
                                  : "\n  (its home was removed with the case: run the case again with --keep-homes, "
                                    "or LIVE_KEEP_HOMES=1, to keep it for this line)";
      command.emplace(file, static_cast<int>(line), "reproduce: " + context.last_command + home_note);
    }
    ADD_FAILURE_AT(file, static_cast<int>(line)) << message;
  }

  const CaseEntry& entry_;
  SuiteRun& run_;
};

/// The cases LIVE_CASE defined in this program, noted before main (as
/// GoogleTest notes its TEST()s) and only read once main has begun.
std::vector<std::pair<std::string_view, SourceSpan>>& defined_cases() {
  // Built on first call, so static initialisers in other source files can add to it in whatever
  // order they run.
  static std::vector<std::pair<std::string_view, SourceSpan>> cases;
  return cases;
}

}  // namespace

// Keeps a view of the name, not a copy: its characters must outlive the list.
bool note_case_defined(std::string_view name, const SourceSpan& span) {
  defined_cases().emplace_back(name, span);
  return true;
}

std::vector<std::string> registry_errors(std::span<const CaseEntry> cases) {
  std::vector<std::string> errors;
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (cases[i - 1].name < cases[i].name) continue;
    errors.push_back(cases[i - 1].name == cases[i].name
                         ? fmt::format("LIVE_ENTRY({}) stands twice in the registry: remove one", cases[i].name)
                         : fmt::format("LIVE_ENTRY({}) stands after LIVE_ENTRY({}) in the registry: rows go in "
                                       "ascending name order, so move it up to where its name sorts",
                                       cases[i].name, cases[i - 1].name));
  }
  for (const auto& [name, span] : defined_cases()) {
    const bool registered = std::any_of(cases.begin(), cases.end(), [&](const CaseEntry& c) { return c.name == name; });
    if (!registered) {
      errors.push_back(
          fmt::format("case {} ({}:{}) has no row in the registry, so it would never run: add "
                      "LIVE_ENTRY({}) to the registry where its name sorts",
                      name, span.file, span.start_line, name));
    }
  }
  return errors;
}

void register_cases(SuiteRun& run) {
  for (const CaseEntry& entry : run.cases()) {
    const std::string name(entry.name);
    const std::string file(entry.span.file);
    testing::RegisterTest(std::string(kSuiteName).c_str(), name.c_str(), nullptr, nullptr, file.c_str(),
                          static_cast<int>(entry.span.start_line),
                          [&entry, &run]() -> testing::Test* { return new RegisteredCase(entry, run); });
  }
}

}  // namespace live

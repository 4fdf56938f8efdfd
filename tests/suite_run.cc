#include "suite_run.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "live/golden.h"
#include "support/time_scale.h"
#include "system/files.h"
#include "system/process.h"

namespace suite {
namespace {

// GoogleTest's JSON report escapes every byte of a non-ASCII character on its
// own ("\u00E2\u0080\u0094" for an em dash), so the parsed text holds one
// code point per original byte; this puts the bytes back.
std::string bytes_from_escaped(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || i + 1 >= text.size()) {
      bytes += static_cast<char>(c);
    } else {  // a two-byte sequence for a code point below 0x100
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    }
  }
  return bytes;
}

}  // namespace

std::vector<std::string> registry_cases(const std::string& suite_binary) {
  const live::ProcessResult listed = live::run_process({suite_binary, {"--gtest_list_tests"}, {}, std::nullopt});
  if (listed.status.code != 0) {
    throw std::runtime_error(suite_binary + " --gtest_list_tests failed: " + std::string(listed.err.view()));
  }
  std::vector<std::string> names;
  std::string_view out = listed.out.view();
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = std::min(out.find('\n', pos), out.size());
    const std::string_view line = out.substr(pos, end - pos);
    if (line.starts_with("  ")) names.emplace_back(line.substr(2));
    pos = end + 1;
  }
  return names;
}

void reset_golden_copy(const std::filesystem::path& alt) {
  std::filesystem::remove_all(alt);
  std::filesystem::create_directories(alt);
  // File by file: the golden directory holds only files, and MinGW's
  // recursive copy refuses a target directory that exists.
  for (const auto& entry : std::filesystem::directory_iterator(live::golden_dir())) {
    std::filesystem::copy_file(entry.path(), alt / entry.path().filename());
  }
}

std::string message_of(const std::string& failure) {
  std::string text = failure.substr(failure.find('\n') + 1);  // drop "file:line"
  if (text.starts_with("Failed\n")) text.erase(0, 7);
  const auto trace = text.find("\nGoogle Test trace:");
  return trace == std::string::npos ? text : text.substr(0, trace);
}

SuiteOutcome run(const std::string& suite_binary, std::vector<std::string> args, Env env,
                 const std::filesystem::path& working_dir, const RunOptions& options) {
  live::IsolatedHome scratch;  // an empty scratch directory
  const auto tmpdir = scratch.path() / "tmp";
  const auto report_path = scratch.path() / "report.json";
  std::filesystem::create_directory(tmpdir);
  args.push_back("--gtest_output=" + options.output.value_or("json:" + report_path.string()));
  // TMPDIR on POSIX; TMP and TEMP on Windows.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, tmpdir.string());
  // The snapshots are of the reference vek: the tests that run fakes or
  // scripts check the cases' own checks unless they ask for snapshots.
  if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "LIVE_SNAPSHOTS"; })) {
    env.emplace_back("LIVE_SNAPSHOTS", "off");
  }

  std::string program = suite_binary;
  if (options.as_user) {
#if defined(_WIN32)
    throw std::runtime_error("running as another user is POSIX only");
#else
    for (const auto& dir : {scratch.path(), tmpdir}) {
      if (::chown(dir.c_str(), *options.as_user, *options.as_user) != 0)
        throw std::system_error(errno, std::system_category(), "chown");
    }
    const std::string id = std::to_string(*options.as_user);
    args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", suite_binary});
    program = "/usr/bin/setpriv";
#endif
  }
  if (!options.wrapper.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), options.wrapper.begin() + 1, options.wrapper.end());
    program = options.wrapper.front();
  }
  if (options.before_run) options.before_run(scratch.path());
  // Far beyond any suite run a test makes, so that a hung suite fails its test instead of hanging it.
  const auto start = std::chrono::steady_clock::now();
  live::ProcessResult result =
      live::run_process({program, args, env, working_dir, live::scaled(std::chrono::seconds(60))});
  SuiteOutcome run;
  run.took = std::chrono::steady_clock::now() - start;
  run.exit_code = result.status.code.value_or(-1);
  run.signal = result.status.signal;
  run.left_running = static_cast<std::size_t>(result.leftovers_killed) + result.survivors.size();
  run.out = result.out.view();
  run.err = result.err.view();
  for (const auto& entry : std::filesystem::directory_iterator(tmpdir)) {
    run.left_in_tmpdir.push_back(entry.path().filename().string());
  }
  if (options.before_cleanup) options.before_cleanup(tmpdir);
  if (const auto kept = scratch.path() / "report-output"; std::filesystem::is_directory(kept)) {
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
      run.kept_output[entry.path().filename().string()] = entry.file_size();
    }
  }
  if (!std::filesystem::exists(report_path)) return run;  // refused before running
  const auto report = nlohmann::json::parse(live::read_file(report_path));
  for (const auto& test_suite : report.at("testsuites")) {
    for (const auto& test : test_suite.at("testsuite")) {
      CaseResult result_of_case;
      result_of_case.report = test;
      result_of_case.passed = !test.contains("failures");
      if (!result_of_case.passed)
        result_of_case.message = message_of(bytes_from_escaped(test["failures"][0]["failure"]));
      run.cases[test.at("name")] = std::move(result_of_case);
    }
  }
  return run;
}

}  // namespace suite

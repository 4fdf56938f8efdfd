// Ctrl-C at a console where the suite runs a case: the suite must end the
// tool's job, remove the home and end as an interrupted console program does
// (STATUS_CONTROL_C_EXIT). The tool ignores the event itself, so only the
// suite can end it. Needs a console: under Wine, a terminal. (Ctrl-Break and
// the console's closing take the same path in the suite; Wine 8 cannot send
// either.)
//   interrupt_check <golden_live> <fake_vek> [<verdict file>]
// Besides its exit code, it writes "passed" to the verdict file only when
// every check held: a terminal in between may not pass the code on.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/time_scale.h"

namespace fs = std::filesystem;

namespace {

BOOL WINAPI survive(DWORD) { return TRUE; }  // this process outlives the events it sends

int failed(const char* what) {
  std::fprintf(stderr, "interrupt_check: %s\n", what);
  return 1;
}

}  // namespace

/// What one check started; whatever still runs at the end is ended, and the
/// scratch directory removed, whichever way the check ends.
struct Started {
  fs::path scratch;
  HANDLE suite = nullptr;
  HANDLE tool = nullptr;
  ~Started() {
    for (HANDLE process : {suite, tool}) {
      if (process == nullptr) continue;
      if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) TerminateProcess(process, 1);
      WaitForSingleObject(process, 2'000);
      CloseHandle(process);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
};

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return failed("usage: interrupt_check <golden_live> <fake_vek> [<verdict file>]");
  const fs::path verdict = argc == 4 ? fs::path(argv[3]) : fs::path();
  std::error_code no_verdict_yet;
  if (!verdict.empty()) fs::remove(verdict, no_verdict_yet);
  Started started;
  started.scratch = fs::temp_directory_path() / ("interrupt-check-" + std::to_string(GetCurrentProcessId()));
  const fs::path tmp = started.scratch / "tmp";
  const fs::path pids = started.scratch / "pids";
  fs::create_directories(tmp);
  SetConsoleCtrlHandler(survive, TRUE);
  for (const auto& [name, value] : {std::pair<std::wstring, std::wstring>{L"TMP", tmp.wstring()},
                                    {L"TEMP", tmp.wstring()},
                                    {L"VEK_BINARY", fs::path(argv[2]).wstring()},
                                    {L"FAKE_VEK_FAULT", L"hang-through-interrupts"},
                                    {L"FAKE_PIDS", pids.wstring()}}) {
    SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  std::wstring line = L"\"" + fs::path(argv[1]).wstring() + L"\" --gtest_filter=live.golden_clear_psyche_none";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION suite{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &suite)) {
    return failed("cannot start the suite");
  }
  CloseHandle(suite.hThread);
  started.suite = suite.hProcess;

  // The tool notes its pid once it ignores the event; only a whole line counts.
  unsigned long tool = 0;
  const auto tool_start_bound = live::scaled(std::chrono::seconds(10));
  for (auto waited = std::chrono::milliseconds(0); waited < tool_start_bound && tool == 0;
       waited += std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(pids, std::ios::binary);
    const std::string noted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!noted.empty() && noted.back() == '\n') tool = std::stoul(noted);
  }
  if (tool == 0) return failed("the tool never started");
  started.tool = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, tool);
  if (started.tool == nullptr) return failed("the tool ended before the event");
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return failed("cannot send the console event (is there a console?)");

  const auto suite_end_bound = live::scaled(std::chrono::seconds(10));
  if (WaitForSingleObject(started.suite, static_cast<DWORD>(suite_end_bound.count())) != WAIT_OBJECT_0) {
    return failed("the suite did not end in time after Ctrl-C");
  }
  DWORD code = 0;
  GetExitCodeProcess(started.suite, &code);
  if (code != 0xC000013A) {
    std::fprintf(stderr, "interrupt_check: the suite ended with 0x%08lX, not 0xC000013A\n", code);
    return 1;
  }
  const auto tool_end_bound = live::scaled(std::chrono::seconds(2));
  if (WaitForSingleObject(started.tool, static_cast<DWORD>(tool_end_bound.count())) != WAIT_OBJECT_0) {
    return failed("the tool outlived the suite");
  }
  if (!fs::is_empty(tmp)) return failed("a home was left in the temporary directory");
  std::printf("interrupt_check: Ctrl-C ended the run, its home and the suite\n");
  if (!verdict.empty() && !(std::ofstream(verdict, std::ios::binary) << "passed\n"))
    return failed("cannot write the verdict");
  return 0;
}

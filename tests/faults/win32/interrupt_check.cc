// Ctrl-C at a console where the suite runs a case: the suite must end the
// tool's job, remove the home and end as an interrupted console program does
// (STATUS_CONTROL_C_EXIT). The tool ignores the event itself, so only the
// suite can end it. Needs a console: under Wine, a terminal. (Ctrl-Break and
// the console's closing take the same path in the suite; Wine 8 cannot send
// either.)
//   interrupt_check <golden_live> <fake_vek>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

BOOL WINAPI survive(DWORD) { return TRUE; }  // this process outlives the events it sends

int failed(const char* what) {
  std::fprintf(stderr, "interrupt_check: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return failed("usage: interrupt_check <golden_live> <fake_vek>");
  const fs::path scratch = fs::temp_directory_path() / ("interrupt-check-" + std::to_string(GetCurrentProcessId()));
  const fs::path tmp = scratch / "tmp";
  const fs::path pids = scratch / "pids";
  fs::create_directories(tmp);
  SetConsoleCtrlHandler(survive, TRUE);
  for (const auto& [name, value] : {std::pair<std::wstring, std::wstring>{L"TMP", tmp.wstring()},
                                    {L"TEMP", tmp.wstring()},
                                    {L"TMPDIR", tmp.wstring()},  // where the fake looks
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

  unsigned long tool = 0;
  for (int i = 0; i < 200 && tool == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(pids) >> tool;
  }
  if (tool == 0) return failed("the tool never started");
  HANDLE tool_process = OpenProcess(SYNCHRONIZE, FALSE, tool);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return failed("cannot send the console event (is there a console?)");

  int result = 0;
  if (WaitForSingleObject(suite.hProcess, 10'000) != WAIT_OBJECT_0) {
    TerminateProcess(suite.hProcess, 1);
    result = failed("the suite did not end within 10 s");
  }
  DWORD code = 0;
  GetExitCodeProcess(suite.hProcess, &code);
  if (result == 0 && code != 0xC000013A) {
    std::fprintf(stderr, "interrupt_check: the suite ended with 0x%08lX, not 0xC000013A\n", code);
    result = 1;
  }
  if (tool_process != nullptr && WaitForSingleObject(tool_process, 2'000) != WAIT_OBJECT_0) {
    TerminateProcess(tool_process, 1);
    result = failed("the tool outlived the suite");
  }
  if (!fs::is_empty(tmp)) result = failed("a home was left in the temporary directory");
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  if (result == 0) std::printf("interrupt_check: Ctrl-C ended the run, its home and the suite\n");
  return result;
}

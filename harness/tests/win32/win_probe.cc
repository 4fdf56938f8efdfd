// A child for the Windows process tests: it reports what it was given and
// misbehaves on request. Its argument list is parsed by the C runtime, the
// parsing the suite's quoting must satisfy.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void put(const std::wstring& text, char end) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  bytes += end;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

// args ...      each argument, each followed by a NUL
// env NAME      every entry whose name is NAME in any case, one per line
// grandchild    starts `hold` with its own standard streams, prints its pid, exits
// hold          sleeps for a minute, holding its streams
// crash         writes through a null pointer
// exit N        exits with N (unsigned, decimal)
int wmain(int argc, wchar_t** argv) {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put(argv[i], '\0');
  } else if (mode == L"env" && argc == 3) {
    const std::wstring name = argv[2];
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring entry = e;
      const std::wstring entry_name = entry.substr(0, entry.find(L'=', 1));
      if (CompareStringOrdinal(entry_name.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) put(entry, '\n');
    }
    FreeEnvironmentStringsW(block);
  } else if (mode == L"grandchild") {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" hold";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 101;
    std::printf("%lu\n", info.dwProcessId);
    std::fflush(stdout);
  } else if (mode == L"hold") {
    Sleep(60'000);
  } else if (mode == L"crash") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (mode == L"exit" && argc == 3) {
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  } else {
    return 100;
  }
  return 0;
}

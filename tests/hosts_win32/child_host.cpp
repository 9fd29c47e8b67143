// A child program for the Windows suites. The first argument says what it does:
//   sleep                     waits until it is ended
//   report FILE               writes its arguments (one per line, UTF-8), its working folder, the
//                             kinds of its standard handles and CORVANE_TEST_* variables to FILE
//   spawn FILE                starts "child_host sleep", writes that child's ID to FILE, and waits
//   lock FILE READY           takes the lock on FILE, then creates READY and waits
//   exit CODE                 ends with CODE
// Copied as "wscript.exe", it stands in for Windows Script Host: it writes its arguments (one per
// line) to "wscript-args.txt" beside itself and ends.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/win32/wide_text.hpp"

namespace {

std::string handleKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    default: return "other";
  }
}

[[noreturn]] void waitForever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  wchar_t self[MAX_PATH];
  std::filesystem::path program(std::wstring(self, GetModuleFileNameW(nullptr, self, MAX_PATH)));
  if (program.stem() == L"wscript") {
    std::ofstream out(program.parent_path() / "wscript-args.txt", std::ios::binary);
    for (size_t i = 1; i < args.size(); ++i) out << platform::narrow(args[i]) << "\n";
    return 0;
  }
  if (args.size() < 2) return 2;
  const std::wstring& what = args[1];
  if (what == L"sleep") waitForever();
  if (what == L"exit" && args.size() > 2) return std::stoi(args[2]);
  if (what == L"report" && args.size() > 2) {
    std::ofstream out(std::filesystem::path(args[2]), std::ios::binary);
    for (size_t i = 3; i < args.size(); ++i) out << "arg " << platform::narrow(args[i]) << "\n";
    out << "cwd " << platform::narrow(std::filesystem::current_path().native()) << "\n";
    out << "stdio " << handleKind(STD_INPUT_HANDLE) << " " << handleKind(STD_OUTPUT_HANDLE) << " "
        << handleKind(STD_ERROR_HANDLE) << "\n";
    for (const wchar_t* name : {L"CORVANE_TEST_KEPT", L"CORVANE_TEST_REPLACED", L"CORVANE_TEST_ADDED"}) {
      wchar_t value[256];
      DWORD n = GetEnvironmentVariableW(name, value, 256);
      out << "env " << platform::narrow(name) << "=" << (n ? platform::narrow(std::wstring(value, n)) : std::string("(none)")) << "\n";
    }
    return 0;
  }
  if (what == L"spawn" && args.size() > 2) {
    std::wstring line = L"\"" + args[0] + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    std::ofstream(std::filesystem::path(args[2])) << info.dwProcessId << "\n";
    waitForever();
  }
  if (what == L"lock" && args.size() > 3) {
    auto lock = platform::FileLock::acquire(std::filesystem::path(args[2]));
    if (!lock) return 4;
    std::ofstream(std::filesystem::path(args[3])) << "locked\n";
    waitForever();
  }
  return 2;
}

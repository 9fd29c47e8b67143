// Stands in for the browser in the Windows launch tests, as tests/browser/fake_browser.cpp does on
// the other systems: writes what it was started with to $CORVANE_FAKE_BROWSER_DIR/<pid>.json (its
// arguments, environment and working folder; no descriptors, no session), then waits. It exits at
// once when its last argument contains "fake-exit", and later once its record is deleted or the
// process that started it has ended. With CORVANE_FAKE_BROWSER_WRITES set it keeps writing into its
// --user-data-dir, recreating it, as a running browser does.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/wide_text.hpp"

namespace fs = std::filesystem;

namespace {

// The process that started this one, opened to wait on; none when it has ended already.
HANDLE openParent() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent ? OpenProcess(SYNCHRONIZE, FALSE, parent) : nullptr;
}

}  // namespace

int main() {
  HANDLE parent = openParent();
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const wchar_t* dir = _wgetenv(L"CORVANE_FAKE_BROWSER_DIR");
  if (!dir) return 2;

  nlohmann::json record;
  record["fds"] = nlohmann::json::object();
  record["pid"] = GetCurrentProcessId();
  record["sid"] = 0;
  record["cwd"] = platform::narrow(fs::current_path().wstring());
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(platform::narrow(argv[i]));
  record["env"] = nlohmann::json::array();
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    if (*e != L'=') record["env"].push_back(platform::narrow(e));  // not the drives' working folders
  }
  FreeEnvironmentStringsW(block);

  fs::path file = fs::path(dir) / (std::to_wstring(GetCurrentProcessId()) + L".json");
  {
    std::ofstream out(fs::path(file).concat(L".tmp"), std::ios::binary);
    out << record.dump();
  }
  fs::rename(fs::path(file).concat(L".tmp"), file);

  if (argc > 1 && std::wstring(argv[argc - 1]).find(L"fake-exit") != std::wstring::npos) return 0;
  fs::path profile;
  if (_wgetenv(L"CORVANE_FAKE_BROWSER_WRITES")) {
    for (int i = 1; i < argc; ++i) {
      std::wstring arg = argv[i];
      if (arg.starts_with(L"--user-data-dir=")) profile = arg.substr(16);
    }
  }
  while (fs::exists(file)) {
    if (!profile.empty()) {
      std::error_code ec;
      fs::create_directories(profile, ec);
      std::ofstream(profile / "Cookies") << "state";
    }
    if (!parent || WaitForSingleObject(parent, 20) == WAIT_OBJECT_0) break;
  }
  return 0;
}

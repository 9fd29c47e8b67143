#include "platform/process.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/report_escaped.hpp"
#include "platform/win32/wide_text.hpp"

namespace platform {

struct Process::State {
  Handle process;
  // The Job object the child was started in (a "session" of its own): ending the job ends every
  // process the child started, however deep, and nothing else.
  Handle job;
  mutable std::mutex mu;
  mutable std::condition_variable exitedCv;
  std::optional<int> status;  // the exit code once exited
};

namespace {

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Environment names compare without regard to letter case on Windows.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : overrides) wide.emplace_back(widen(name), widen(value));
  std::wstring block;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Entries of the form "=C:=C:\dir" hold the drives' working folders; their name starts after the "=".
      std::wstring_view name = text.substr(0, text.find(L'=', 1));
      bool replaced = std::any_of(wide.begin(), wide.end(), [&](const auto& o) { return sameName(o.first, name); });
      if (!replaced) block.append(text).push_back(L'\0');
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : wide) block.append(name).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Records the child's exit code as soon as it ends.
void watchExit(std::shared_ptr<Process::State> state) {
  WaitForSingleObject(state->process.get(), INFINITE);
  DWORD code = 0;
  int status = GetExitCodeProcess(state->process.get(), &code) ? int(code) : -1;
  std::lock_guard lock(state->mu);
  state->status = status;
  state->exitedCv.notify_all();
}

std::unexpected<Error> alreadyExited(pid_t pid) {
  return fail(std::make_error_code(std::errc::no_such_process), "process " + std::to_string(pid) + " has already exited");
}

constexpr UINT kKilledExitCode = 1;

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
  std::wstring application = widen(program);
  std::wstring commandLine;
  appendQuoted(commandLine, application);
  for (const auto& arg : args) {
    commandLine += L' ';
    appendQuoted(commandLine, widen(arg));
  }

  // Only the three null-device handles are inherited, nothing else the program has open.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nullIn, nullOut;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<char> attributeBuffer;
  HANDLE inherited[2] = {};
  if (options.nullStdio) {
    nullIn = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    nullOut = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nullIn || !nullOut) return failWindows(GetLastError(), "open NUL for " + program);
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullIn.get();
    startup.StartupInfo.hStdOutput = nullOut.get();
    startup.StartupInfo.hStdError = nullOut.get();
    inherited[0] = nullIn.get();
    inherited[1] = nullOut.get();
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeBuffer.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
      return failWindows(GetLastError(), "start", program);
    }
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  // Its own process group (Ctrl+C at the program's console does not reach it) and no console at
  // all: a console without a window still has a console host process, which a kill that lands
  // while the child is still attaching to it leaves running for good.
  if (options.newSession) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  std::wstring environment;
  if (!options.environment.empty()) environment = environmentBlock(options.environment);
  std::wstring workingDir = options.workingDir.native();

  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, options.nullStdio, flags,
                                environment.empty() ? nullptr : environment.data(),
                                workingDir.empty() ? nullptr : workingDir.c_str(), &startup.StartupInfo, &info);
  DWORD createError = GetLastError();
  if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!created) return failWindows(createError, "start", program);

  auto state = std::make_shared<State>();
  state->process = Handle(info.hProcess);
  Handle thread(info.hThread);
  if (options.newSession) {
    // Assigned while suspended, so whatever it starts is in the job from the first instruction on.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job && AssignProcessToJobObject(job.get(), info.hProcess)) state->job = std::move(job);
  }
  ResumeThread(thread.get());
  try {
    std::thread([state] { runReportingEscapes("process watcher", [&] { watchExit(state); }); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: hasExited asks the handle itself below.
  }
  return std::shared_ptr<Process>(new Process(pid_t(info.dwProcessId), std::move(state)));
}

Process::~Process() = default;

Result<void> Process::kill() {
  std::lock_guard lock(state_->mu);
  if (state_->status || WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return alreadyExited(pid_);
  // The handle names this very process, whatever became of its ID.
  if (!TerminateProcess(state_->process.get(), kKilledExitCode)) return failWindows(GetLastError(), "kill");
  return {};
}

Result<void> Process::killGroup() {
  std::lock_guard lock(state_->mu);
  if (!state_->job) {
    return fail(std::make_error_code(std::errc::operation_not_permitted),
                "process " + std::to_string(pid_) + " leads no process group");
  }
  if (state_->status || WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return alreadyExited(pid_);
  if (!TerminateJobObject(state_->job.get(), kKilledExitCode)) return failWindows(GetLastError(), "kill");
  return {};
}

bool Process::hasExited() const {
  std::lock_guard lock(state_->mu);
  return state_->status.has_value();
}

bool Process::waitExited(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->exitedCv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
}

std::optional<int> Process::waitStatus() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

namespace {

struct Found {
  DWORD pid = 0;
  DWORD parent = 0;
  Handle handle;
  ULONGLONG created = 0;
};

ULONGLONG creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The user a process runs as.
std::vector<BYTE> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  DWORD length = GetLengthSid(user->User.Sid);
  auto* sid = static_cast<BYTE*>(user->User.Sid);
  return std::vector<BYTE>(sid, sid + length);
}

// The command line from the process's own parameters block, read through its PEB (64-bit
// layout): where the system has no call for it (Wine).
std::optional<std::wstring> commandLineFromPeb(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      !basic.PebBaseAddress) {
    return std::nullopt;
  }
  constexpr size_t kParametersInPeb = 0x20, kCommandLineInParameters = 0x70;
  auto peb = reinterpret_cast<const char*>(basic.PebBaseAddress);
  const char* parameters = nullptr;
  UNICODE_STRING line{};
  if (!ReadProcessMemory(process, peb + kParametersInPeb, &parameters, sizeof parameters, nullptr) || !parameters ||
      !ReadProcessMemory(process, parameters + kCommandLineInParameters, &line, sizeof line, nullptr) || !line.Buffer) {
    return std::nullopt;
  }
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, line.Buffer, text.data(), line.Length, nullptr)) return std::nullopt;
  return text;
}

// The command line the process was started with, from the system (NtQueryInformationProcess's
// ProcessCommandLineInformation: a UNICODE_STRING followed by its text), else from its PEB.
std::optional<std::wstring> commandLineOf(HANDLE process) {
  constexpr auto kProcessCommandLineInformation = PROCESSINFOCLASS(60);
  std::vector<BYTE> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    NTSTATUS status = NtQueryInformationProcess(process, kProcessCommandLineInformation, buffer.data(),
                                                ULONG(buffer.size()), &needed);
    if (status >= 0) {
      auto* text = reinterpret_cast<UNICODE_STRING*>(buffer.data());
      if (!text->Buffer) return std::wstring();
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    if (needed <= buffer.size()) break;
    buffer.resize(needed);
  }
  return commandLineFromPeb(process);
}

bool startedWithOneOf(HANDLE process, const std::set<std::wstring>& arguments) {
  auto line = commandLineOf(process);
  if (!line || line->empty()) return false;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line->c_str(), &count);
  if (!argv) return false;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = arguments.contains(argv[i]);
  LocalFree(argv);
  return found;
}

}  // namespace

// Processes are found by their command line among the current user's; the ones they started
// (children, and theirs in turn) go with them, as a process group's helpers do elsewhere. A child
// is taken only when it started after its parent, so a reused parent ID matches nothing, and each
// process is ended through the handle it was checked with.
size_t killProcessesWithArgument(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  std::set<std::wstring> wanted;
  for (const auto& arg : arguments) wanted.insert(widen(arg));
  std::vector<BYTE> me = tokenUser(GetCurrentProcess());
  DWORD self = GetCurrentProcessId();

  std::map<DWORD, Found> processes;
  {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
      Handle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE,
                                FALSE, entry.th32ProcessID));
      if (!handle || tokenUser(handle.get()) != me) continue;
      Found found{entry.th32ProcessID, entry.th32ParentProcessID, std::move(handle), 0};
      found.created = creationTime(found.handle.get());
      processes.emplace(found.pid, std::move(found));
    }
  }

  std::set<DWORD> doomed;
  for (auto& [pid, p] : processes) {
    if (startedWithOneOf(p.handle.get(), wanted)) doomed.insert(pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [pid, p] : processes) {
      if (doomed.contains(pid) || !doomed.contains(p.parent)) continue;
      if (p.created < processes.at(p.parent).created) continue;
      doomed.insert(pid);
      grew = true;
    }
  }

  std::vector<HANDLE> ending;
  for (DWORD pid : doomed) {
    HANDLE h = processes.at(pid).handle.get();
    if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) continue;  // gone already
    if (TerminateProcess(h, kKilledExitCode)) ending.push_back(h);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (HANDLE h : ending) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitForSingleObject(h, DWORD(left.count())) == WAIT_TIMEOUT) break;
  }
  return ending.size();
}

long long currentProcessId() { return GetCurrentProcessId(); }

void exitProcess(int status) {
  TerminateProcess(GetCurrentProcess(), UINT(status));
  for (;;) Sleep(INFINITE);
}

}  // namespace platform

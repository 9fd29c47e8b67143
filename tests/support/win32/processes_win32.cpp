// The child processes of the Windows suites: CreateProcessW with pipes for the standard streams,
// seen through C runtime descriptors so the interface is the one of the other systems.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "processes.hpp"

namespace testing_support {
namespace {

// Asks for the UTF-16 length first with a null buffer, then converts into a string of exactly that
// size; an empty input gives n = 0 and an empty result.
std::wstring widen(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

// Quotes one argument so the C runtime's parser gives it back unchanged. An argument that is
// non-empty and has no space, tab, newline, vertical tab or quote is added as is. Otherwise it
// goes in quotes: `say "hi"` becomes `"say \"hi\""`, and `C:\dir\` becomes `"C:\dir\\"`. An empty
// argument becomes `""`, so it still counts as an argument.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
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
    // Backslashes before a quote are doubled, plus one more to escape the quote itself; before any
    // other character they stay as they are.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // A trailing run of backslashes is doubled so that it does not escape the closing quote.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

// A pid that cannot be opened counts as gone; otherwise a wait with a zero timeout tells whether
// the process has already ended.
bool processGone(pid_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!process) return true;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Resolves from the folder above the one holding the running executable and adds .exe when there
// is no extension: from build/tests/x.exe, "tools/local-proxy" gives build/tools/local-proxy.exe.
std::filesystem::path builtProgram(std::string_view relative) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path path = std::filesystem::path(std::wstring(self, n)).parent_path().parent_path() /
                               std::filesystem::path(std::u8string(relative.begin(), relative.end()));
  if (!path.has_extension()) path += ".exe";
  return path;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, ChildStreams streams) {
  // Every handle made with this is inheritable. The pipe ends the parent keeps have inheritance
  // removed below; if the child held the write end of its own input, closing input in the parent
  // would never give it end of file.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  // A stream that is not piped gets NUL, so the child has a valid handle for each standard stream.
  HANDLE nullIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE nullOut = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  if (streams.input) {
    CreatePipe(&inRead, &inWrite, &inheritable, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  }
  if (streams.output) {
    CreatePipe(&outRead, &outWrite, &inheritable, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  }
  // Standard error is shared with the child only when asked for and when this process has one;
  // otherwise the child writes it to NUL.
  HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE inheritedErrors = nullptr;
  if (streams.errors && errors && errors != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), errors, GetCurrentProcess(), &inheritedErrors, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = streams.input ? inRead : nullIn;
  startup.hStdOutput = streams.output ? outWrite : nullOut;
  startup.hStdError = inheritedErrors ? inheritedErrors : nullOut;
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, widen(arg));
  }
  PROCESS_INFORMATION info{};
  // A program named as on other systems, without its extension, is the .exe of that name (a
  // program of the machine that Wine runs has no extension, and is taken as named).
  std::filesystem::path program(widen(args.at(0)));
  if (std::error_code ec; !program.has_extension() && !std::filesystem::exists(program, ec)) program += L".exe";
  // Inheritance is on, so the child receives the handles named in `startup`.
  BOOL created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &info);
  // Read before the CloseHandle calls below, which may overwrite the last error.
  DWORD error = GetLastError();
  // The child now holds its own copies of these, so the parent closes its copies whether or not
  // the start succeeded.
  for (HANDLE h : {inRead, outWrite, nullIn, nullOut, inheritedErrors}) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!created) {
    if (inWrite) CloseHandle(inWrite);
    if (outRead) CloseHandle(outRead);
    throw std::runtime_error("cannot start " + args.at(0) + ": error " + std::to_string(error));
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = pid_t(info.dwProcessId);
  // The descriptor and the FILE take over the pipe handles, so closeInput and fclose close the
  // pipes.
  if (inWrite) input_ = _open_osfhandle(intptr_t(inWrite), _O_WRONLY | _O_BINARY);
  if (outRead) output_ = _fdopen(_open_osfhandle(intptr_t(outRead), _O_RDONLY | _O_BINARY), "rb");
}

// Closes input first, so a child that reads until end of input can finish. A child whose status
// stopWith never recorded is terminated with 137 and awaited.
ChildProcess::~ChildProcess() {
  closeInput();
  if (!status_) {
    TerminateProcess(process_, 137);
    WaitForSingleObject(process_, INFINITE);
  }
  CloseHandle(process_);
  if (output_) std::fclose(output_);
}

// Reads up to a newline and drops a trailing CR. A last line without a newline is still returned;
// nullopt comes at end of output or when output is not piped.
std::optional<std::string> ChildProcess::readLine() {
  if (!output_) return std::nullopt;
  std::string text;
  for (int c; (c = std::fgetc(output_)) != EOF;) {
    if (c == '\n') {
      if (text.ends_with('\r')) text.pop_back();
      return text;
    }
    text += char(c);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// False when there is no input pipe or the write is short.
bool ChildProcess::writeLine(std::string_view line) {
  std::string text = std::string(line) + "\n";
  return input_ >= 0 && _write(input_, text.data(), unsigned(text.size())) == int(text.size());
}

// Safe to call twice: the descriptor is set to -1 once closed.
void ChildProcess::closeInput() {
  if (input_ >= 0) _close(input_);
  input_ = -1;
}

// Windows has no signals. SIGINT and SIGTERM become closing the child's input; 0 only waits; any
// other signal terminates the child with 128 + signal (SIGKILL 9 gives 137). On timeout it returns
// -1 and leaves the status unset, so a later call waits again.
int ChildProcess::stopWith(int signal, std::chrono::milliseconds limit) {
  if (!status_) {
    if (signal == 0) {
      // Only waits, as signal 0 does elsewhere.
    } else if (signal == SIGINT || signal == SIGTERM) {
      closeInput();
    } else {
      TerminateProcess(process_, 128 + signal);
    }
    if (WaitForSingleObject(process_, DWORD(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = int(code);
  }
  return *status_;
}

}  // namespace testing_support

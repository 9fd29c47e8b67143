/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, each in two passes: a
 * call with no buffer learns the length, then a second call writes into a string of exactly that
 * size. pathText passes a path's native wide form through narrow. windowsError builds an Error
 * from a Windows code: codeOf maps common codes to portable std::errc values, and messageOf adds
 * the system's message text after the operation's label.
 */
#include "platform/win32/wide_text.hpp"

#include <system_error>

namespace platform {

std::wstring widen(std::string_view utf8) {
  // A zero length makes the conversion call fail, so empty input is answered directly.
  if (utf8.empty()) return {};
  // The length is passed explicitly, so n counts no terminator. A failed call gives 0 and so an
  // empty result.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  // Handled early for the same reason as in widen: a zero length is rejected by the call.
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string pathText(const std::filesystem::path& path) { return narrow(path.native()); }

namespace {

std::error_code codeOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return std::make_error_code(std::errc::executable_format_error);
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::invalid_argument);
    default:
      // Unmapped codes keep their Windows value in the system category, whose message comes from
      // the system.
      return {int(code), std::system_category()};
  }
}

std::string messageOf(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call allocates the text itself and stores the pointer through &text,
  // which is why the cast is needed and why LocalFree must follow. IGNORE_INSERTS applies because
  // no arguments are supplied.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  // System messages end in a full stop and CR LF. Trimming them lets the text sit after "op: ";
  // for example "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.pop_back();
  }
  // When the system has no text, the number stands in, for example "error 5".
  return message.empty() ? "error " + std::to_string(code) : narrow(message);
}

}  // namespace

Error windowsError(DWORD code, std::string_view op) {
  return Error{codeOf(code), std::string(op) + ": " + messageOf(code)};
}

Error windowsError(DWORD code, std::string_view op, const std::filesystem::path& path) {
  // The path is joined to the operation, so the detail reads "op path: message".
  return windowsError(code, std::string(op) + " " + pathText(path));
}

}  // namespace platform

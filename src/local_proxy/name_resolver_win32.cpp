// Name resolution on Windows: GetAddrInfoExW, overlapped, so each lookup runs on its own in the
// system's hands and none waits behind another; the worker's loop only waits for its event.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "local_proxy/name_resolver.hpp"
#include "local_proxy/proxy_errors.hpp"

namespace proxy {
namespace {

// What Windows writes into while a lookup runs. Freed once the lookup has ended; one still under
// way when its waiter is gone (server teardown) is left to the system rather than freed under it.
struct SystemLookup {
  OVERLAPPED overlapped{};
  ADDRINFOEXW* result = nullptr;
  HANDLE cancel = nullptr;
  std::wstring name;
  ~SystemLookup() {
    if (result) FreeAddrInfoExW(result);
    if (overlapped.hEvent) CloseHandle(overlapped.hEvent);
  }
  bool ended() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
};

// One lookup as its coroutine sees it: the event's waiter and the timer the coroutine sleeps on.
struct Lookup {
  Lookup(const asio::any_io_executor& ex, SystemLookup* system, HANDLE event)
      : system(system), event(ex, event), done(ex) {}
  ~Lookup() {
    if (system->ended()) delete system;
  }
  SystemLookup* system;
  asio::windows::object_handle event;
  asio::steady_timer done;
  bool finished = false;
};

// Empty for text that is not UTF-8.
std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n);
  return out;
}

std::string systemText(int code) { return error_code(code, boost::system::system_category()).message(); }

std::vector<asio::ip::address> addressesOf(const ADDRINFOEXW* nodes) {
  std::vector<asio::ip::address> out;
  // mingw-w64 declares ai_next with a misspelt tag, hence the cast.
  for (const ADDRINFOEXW* node = nodes; node; node = reinterpret_cast<const ADDRINFOEXW*>(node->ai_next)) {
    if (node->ai_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes));
    } else if (node->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  return out;
}

// Two calls mingw-w64's headers lack, taken from ws2_32.dll itself.
struct OverlappedLookupCalls {
  using Cancel = INT(WSAAPI*)(LPHANDLE);
  using Result = INT(WSAAPI*)(LPOVERLAPPED);
  Cancel cancel = nullptr;
  Result result = nullptr;
  OverlappedLookupCalls() {
    if (HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll")) {
      cancel = reinterpret_cast<Cancel>(reinterpret_cast<void*>(GetProcAddress(ws2, "GetAddrInfoExCancel")));
      result = reinterpret_cast<Result>(reinterpret_cast<void*>(GetProcAddress(ws2, "GetAddrInfoExOverlappedResult")));
    }
  }
};

const OverlappedLookupCalls& overlappedLookupCalls() {
  static const OverlappedLookupCalls calls;
  return calls;
}

}  // namespace

// Windows reads no resolver files of its own: the system's lookups follow their changes, so no
// channel is ever made.
class NameResolver::Channel {};

NameResolver::NameResolver(asio::io_context& io) : io_(io) {}

NameResolver::~NameResolver() = default;

task<Result<std::vector<asio::ip::address>>> NameResolver::resolve(std::string host,
                                                                    std::chrono::steady_clock::time_point until,
                                                                    asio::cancellation_slot cancel) {
  auto failed = [&](int code) {
    return fail(ProxyErrc::nameNotResolved, "resolve " + host + ": " + systemText(code));
  };
  std::wstring name = wide(host);
  if (name.empty() || name.find(L'\0') != std::wstring::npos) co_return failed(WSAHOST_NOT_FOUND);
  auto* system = new SystemLookup;
  system->name = std::move(name);
  system->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE waited = nullptr;
  if (!system->overlapped.hEvent ||
      !DuplicateHandle(GetCurrentProcess(), system->overlapped.hEvent, GetCurrentProcess(), &waited, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    int code = int(GetLastError());
    delete system;
    co_return failed(code);
  }
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, system, waited);

  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int started = GetAddrInfoExW(system->name.c_str(), nullptr, NS_ALL, nullptr, &hints, &system->result, nullptr,
                               &system->overlapped, nullptr, &system->cancel);
  if (started != WSA_IO_PENDING) {
    // Answered at once (an address, the hosts file) or refused: the event may never be set.
    SetEvent(system->overlapped.hEvent);
    if (started != NO_ERROR) co_return failed(started);
  } else {
    // The waiter holds the lookup until the event is set, so a lookup abandoned at `until` stays
    // alive while the system finishes or cancels it.
    lookup->event.async_wait([lookup](error_code) {
      lookup->finished = true;
      lookup->done.cancel();
    });
    lookup->done.expires_at(until);
    // A cut ends the wait as the time-out does; the lookup itself is cancelled below.
    if (cancel.is_connected()) cancel.assign([lookup](asio::cancellation_type) { lookup->done.cancel(); });
    co_await lookup->done.async_wait(withErrorCode);
    if (cancel.is_connected()) cancel.clear();
    if (!lookup->finished) {
      if (auto cancel = overlappedLookupCalls().cancel) cancel(&system->cancel);
      co_return fail(ProxyErrc::connectTimedOut, "resolve " + host + ": timed out");
    }
    auto result = overlappedLookupCalls().result;
    int ended = result ? result(&system->overlapped) : int(system->overlapped.Internal);
    if (ended != NO_ERROR) co_return failed(ended);
  }
  auto addresses = addressesOf(system->result);
  if (addresses.empty()) co_return failed(WSANO_DATA);
  co_return addresses;
}

}  // namespace proxy

// The outside HTTP exchanges on Windows' own client, WinHTTP, behind the same interface as the
// libcurl one. Every transfer runs asynchronously; WinHTTP's callbacks only queue what happened,
// and the calling thread drives each transfer from that queue, so body callbacks and onDone run
// on the calling thread as they do elsewhere.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/http_client.hpp"
#include "common/proxy_address.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string winHttpText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string prefix = "WinHTTP error " + std::to_string(code);
  return message.empty() ? prefix : prefix + ": " + narrow(message);
}

// Time-outs by their standard code, a refused or unreachable peer by the system's, anything else
// as a failed outside request (the detail says which).
std::error_code codeOf(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return std::make_error_code(std::errc::timed_out);
    case ERROR_WINHTTP_CANNOT_CONNECT: return std::make_error_code(std::errc::connection_refused);
    case ERROR_WINHTTP_CONNECTION_ERROR: return std::make_error_code(std::errc::connection_reset);
    default: return CommonErrc::outsideFailure;
  }
}

// WINHTTP_OPTION_CONNECTION_INFO's record, which mingw's headers lack (packed to 4 like the SDK's).
#pragma pack(push, 4)
struct ConnectionInfo {
  DWORD cbSize;
  SOCKADDR_STORAGE LocalAddress;
  SOCKADDR_STORAGE RemoteAddress;
};
#pragma pack(pop)

// What a WinHTTP callback reports, queued for the calling thread.
struct Event {
  class Transfer* transfer;
  DWORD status;
  DWORD value = 0;  // bytes available or read, or the error of a failed call
};

struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;

  void push(Event event) {
    {
      std::lock_guard lock(mu);
      events.push_back(event);
    }
    cv.notify_one();
  }
};

// A CA certificate file (PEM) as a store of its certificates.
HCERTSTORE loadCaStore(const std::string& file) {
  HANDLE in = CreateFileW(widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return nullptr;
  std::string pem;
  char buffer[16384];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) pem.append(buffer, n);
  CloseHandle(in);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  size_t added = 0;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// The server's certificate chain checked against the system's roots and the extra CAs: a chain
// that ends at one of the extra CAs counts as trusted; every other check (time, usage, the host
// name) stays as strict as the system's.
bool trustedWithExtraCas(PCCERT_CONTEXT server, HCERTSTORE extra, const std::wstring& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain)) return false;
  bool trusted = false;
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  const DWORD untrustedRoot = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
  if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    bool rootIsExtra = false;
    for (PCCERT_CONTEXT ca = nullptr; (ca = CertEnumCertificatesInStore(extra, ca)) != nullptr;) {
      if (CertCompareCertificate(X509_ASN_ENCODING, ca->pCertInfo, root->pCertInfo)) {
        rootIsExtra = true;
        CertFreeCertificateContext(ca);
        break;
      }
    }
    // The extra CA must itself be the chain's end, not merely present: a leaf alone from an
    // unknown CA is a partial chain.
    bool selfSigned = CertCompareCertificateName(X509_ASN_ENCODING, &root->pCertInfo->Subject, &root->pCertInfo->Issuer);
    if (errors == CERT_TRUST_NO_ERROR) {
      trusted = true;
    } else if ((errors & ~untrustedRoot) == 0 && rootIsExtra && selfSigned && simple->cElement > 1) {
      trusted = true;
    }
  }
  if (trusted) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  }
  CertFreeCertificateChain(chain);
  return trusted;
}

class Transfer {
 public:
  Transfer(const HttpRequest& request, EventQueue& queue) : request_(request), queue_(queue) {}
  ~Transfer() {
    if (extraCas_) CertCloseStore(extraCas_, 0);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Opens the handles and sends the request; an error when it could not even start.
  std::optional<Error> start() {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    std::wstring url = widen(request_.url);
    if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      return Error{CommonErrc::outsideFailure, "URL rejected: " + request_.url};
    }
    bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (request_.httpsOnly && !https) {
      return Error{CommonErrc::outsideFailure, "Protocol \"http\" not supported or disabled (https only)"};
    }
    host_.assign(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (auto fragment = target.find(L'#'); fragment != std::wstring::npos) target.resize(fragment);
    if (target.empty()) target = L"/";

    std::wstring proxyName;
    Url proxy;
    if (!request_.proxy.empty()) {
      // The kind is judged before the URL's reading, which refuses kinds the local proxy lacks:
      // this client's limit is WinHTTP's, which speaks only to HTTP proxies.
      std::string kind(schemePrefix(request_.proxy));
      if (!kind.empty() && !equalsIgnoringAsciiCase(kind, "http")) {
        return Error{CommonErrc::outsideFailure, "unsupported proxy kind \"" + kind + "\""};
      }
      auto parsed = parseProxyUrl(kind.empty() ? "http://" + request_.proxy : request_.proxy);
      if (!parsed) return Error{CommonErrc::outsideFailure, "proxy URL rejected: " + parsed.error().detail};
      proxy = *parsed;
      // WinHTTP wants the session's proxy as host:port, without a scheme.
      proxyName = widen(proxy.hostPort.empty() ? proxy.host : proxy.hostPort);
      if (!proxy.hasPort) proxyName += L":" + std::to_wstring(proxy.portOrDefault());
    }
    session_ = WinHttpOpen(L"", proxyName.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                           proxyName.empty() ? WINHTTP_NO_PROXY_NAME : proxyName.c_str(), WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC);
    if (!session_) return lastError("WinHttpOpen");
    int limit = int(std::clamp<long long>(request_.timeout.count(), 1, INT_MAX));
    WinHttpSetTimeouts(session_, limit, limit, limit, limit);
    // The scheme's own port goes as the default one, so that neither the Host field nor a proxy's
    // absolute target names it.
    INTERNET_PORT port = parts.nPort == (https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
                             ? INTERNET_DEFAULT_PORT
                             : parts.nPort;
    connection_ = WinHttpConnect(session_, host_.c_str(), port, 0);
    if (!connection_) return lastError("WinHttpConnect");
    handle_ = WinHttpOpenRequest(connection_, widen(request_.method).c_str(), target.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         https ? WINHTTP_FLAG_SECURE : 0);
    if (!handle_) return lastError("WinHttpOpenRequest");

    DWORD redirects = !request_.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_NEVER
                                                : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(handle_, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
    WinHttpSetOption(handle_, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
    if (request_.freshConnection) {
      DWORD disable = WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(handle_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    }
    if (!request_.extraCaFile.empty() && https) {
      extraCas_ = loadCaStore(request_.extraCaFile);
      if (!extraCas_) return Error{CommonErrc::outsideFailure, "error setting certificate file: " + request_.extraCaFile};
      // The chain is checked against the extra CAs when the request is about to be sent.
      DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(handle_, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
    }
    if (proxy.hasUserinfo) {
      WinHttpSetCredentials(handle_, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            widen(proxy.user).c_str(), widen(proxy.password).c_str(), nullptr);
    }
    for (const auto& header : request_.headers) {
      std::wstring line = widen(header);
      WinHttpAddRequestHeaders(handle_, line.c_str(), DWORD(line.size()), WINHTTP_ADDREQ_FLAG_ADD);
    }
    DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (WinHttpSetStatusCallback(handle_, &Transfer::onStatus, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return lastError("WinHttpSetStatusCallback");
    }
    callbacksSet_ = true;
    bool withBody = request_.method == "POST" || !request_.body.empty();
    LPVOID body = withBody ? LPVOID(request_.body.data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD length = withBody ? DWORD(request_.body.size()) : 0;
    if (!WinHttpSendRequest(handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                            reinterpret_cast<DWORD_PTR>(this))) {
      return lastError("WinHttpSendRequest");
    }
    started_ = Clock::now();
    return std::nullopt;
  }

  // Handles one event on the calling thread; true once the transfer has finished.
  bool handle(const Event& event) {
    if (finished_) return false;
    switch (event.status) {
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        secureFailure_ = "TLS certificate check failed (flags " + std::to_string(event.value) + ")";
        return false;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!WinHttpReceiveResponse(handle_, nullptr)) return failWith(GetLastError());
        return false;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        readHead();
        return readMore();
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        if (event.value == 0) return finish();
        buffer_.resize(std::min<size_t>(event.value, 65536));
        if (!WinHttpReadData(handle_, buffer_.data(), DWORD(buffer_.size()), nullptr)) {
          return failWith(GetLastError());
        }
        return false;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (event.value == 0) return finish();
        if (!take(std::string_view(buffer_.data(), event.value))) return finish();
        return readMore();
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        return failWith(event.value);
      default:
        return false;
    }
  }

  // Ends the transfer early (time limit, stop): the request handle is closed and its last
  // callbacks are let through.
  void abandon(Error error) {
    if (finished_) return;
    finished_ = true;
    result_ = headReceived_ ? Result<HttpResponse>(std::move(response_)) : std::unexpected(error);
    if (headReceived_) (*result_)->bodyError = error.detail;
  }

  Result<HttpResponse> takeResult() { return std::move(*result_); }

  // Closes the handles; the transfer may be freed once handleClosed() holds.
  void close() {
    if (HINTERNET request = handle_.exchange(nullptr)) WinHttpCloseHandle(request);
    if (connection_) WinHttpCloseHandle(std::exchange(connection_, nullptr));
    if (session_) WinHttpCloseHandle(std::exchange(session_, nullptr));
    if (!callbacksSet_) closed_ = true;
  }
  bool handleClosed() const { return closed_; }
  void markClosed() { closed_ = true; }

  // For a caller that returns before the handle's last callback (WinHTTP may hold a closed
  // request until its peer answers): true when that callback came already and the transfer may
  // be freed now; otherwise the callback frees it.
  bool orphan() {
    std::lock_guard lock(linkMu_);
    if (closingSeen_ || !callbacksSet_) return true;
    orphaned_ = true;
    return false;
  }
  bool finished() const { return finished_; }
  Clock::time_point deadline() const { return started_ + request_.timeout; }

 private:
  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* self = reinterpret_cast<Transfer*>(context);
    if (!self) return;
    // Recursive: closing the handle below delivers the closing callback on this same thread.
    std::unique_lock lock(self->linkMu_);
    if (self->orphaned_) {
      // Its caller has returned; the transfer frees itself with its handle's last callback.
      if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        lock.unlock();
        delete self;
      }
      return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) self->closingSeen_ = true;
    Event event{self, status, 0};
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        event.value = info ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        event.value = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        event.value = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        // Checked here, before a byte of the request leaves: sending waits for this callback. An
        // untrusted server's request is closed at once, which fails it as cancelled.
        if (self->extraCas_ && !self->serverTrusted()) {
          self->secureFailure_ = "the server's certificate is not trusted";
          if (HINTERNET request = self->handle_.exchange(nullptr)) WinHttpCloseHandle(request);
        }
        return;
      default:
        break;
    }
    self->queue_.push(event);
  }

  bool serverTrusted() {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(handle_, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) return false;
    bool trusted = trustedWithExtraCas(server, extraCas_, host_);
    CertFreeCertificateContext(server);
    return trusted;
  }

  std::optional<Error> lastError(const char* call) {
    DWORD error = GetLastError();
    return Error{codeOf(error), std::string(call) + ": " + winHttpText(error)};
  }

  bool readMore() {
    if (!WinHttpQueryDataAvailable(handle_, nullptr)) return failWith(GetLastError());
    return false;
  }

  void readHead() {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response_.status = long(status);
    size = 0;
    WinHttpQueryHeaders(handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (size && WinHttpQueryHeaders(handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                    raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      std::string head = narrow(raw);
      size_t at = head.find("\r\n");  // the status line
      while (at != std::string::npos) {
        size_t next = head.find("\r\n", at + 2);
        std::string_view line(head.data() + at + 2, (next == std::string::npos ? head.size() : next) - at - 2);
        if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
          response_.headers.emplace_back(line.substr(0, colon), trimUnicodeSpace(line.substr(colon + 1)));
        }
        at = next;
      }
    }
    ConnectionInfo info{};
    size = sizeof info;
    info.cbSize = sizeof info;
    if (WinHttpQueryOption(handle_, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) {
      char text[INET6_ADDRSTRLEN] = {};
      const auto& remote = info.RemoteAddress;
      if (remote.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&remote);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        response_.peer = std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
      } else if (remote.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&remote);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        response_.peer = "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
      }
    }
    headReceived_ = true;
  }

  // Keeps body bytes up to the limit; false once the transfer must end here.
  bool take(std::string_view data) {
    size_t room = request_.maxBodyBytes - bodyBytes_;
    size_t taken = std::min(data.size(), room);
    bodyBytes_ += taken;
    if (taken > 0) {
      if (request_.onBody) {
        if (!request_.onBody(data.substr(0, taken))) {
          response_.bodyError = "Failure writing output to destination";
          return false;
        }
      } else {
        response_.body.append(data.data(), taken);
      }
    }
    if (taken < data.size()) {
      response_.tooLarge = true;
      response_.bodyError = "answer larger than " + std::to_string(request_.maxBodyBytes) + " bytes";
      return false;
    }
    return true;
  }

  bool finish() {
    finished_ = true;
    result_ = std::move(response_);
    return true;
  }

  bool failWith(DWORD error) {
    std::string detail = secureFailure_.empty() ? winHttpText(error) : secureFailure_;
    std::error_code code = secureFailure_.empty() ? codeOf(error) : std::error_code(CommonErrc::outsideFailure);
    finished_ = true;
    if (headReceived_) {
      response_.bodyError = detail;
      result_ = std::move(response_);
    } else {
      result_ = std::unexpected(Error{code, detail});
    }
    return true;
  }

  HttpRequest request_;
  EventQueue& queue_;
  std::wstring host_;
  HINTERNET session_ = nullptr, connection_ = nullptr;
  std::atomic<HINTERNET> handle_ = nullptr;  // closed by a callback when the server is not trusted
  HCERTSTORE extraCas_ = nullptr;
  bool callbacksSet_ = false, closed_ = false, finished_ = false, headReceived_ = false;
  std::recursive_mutex linkMu_;  // between the callbacks and the caller's return
  bool orphaned_ = false, closingSeen_ = false;
  std::string secureFailure_;
  std::vector<char> buffer_;
  size_t bodyBytes_ = 0;
  HttpResponse response_;
  std::optional<Result<HttpResponse>> result_;
  Clock::time_point started_ = Clock::now();
};

// Names under "invalid" never resolve (RFC 6761), so a request to one fails at once instead of
// asking the DNS: builds whose services are left as such placeholders send no lookups.
std::optional<Error> reservedHostError(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;  // the client reports what is wrong with the URL itself
  std::string name = parsed->host;
  std::ranges::transform(name, name.begin(), asciiLower);
  if (name.ends_with('.')) name.pop_back();
  if (name != "invalid" && !name.ends_with(".invalid")) return std::nullopt;
  return Error{CommonErrc::outsideFailure, "Could not resolve host: " + name + " (reserved name)"};
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> httpFetch(const HttpRequest& request, std::stop_token stop) {
  Result<HttpResponse> result = fail(CommonErrc::outsideFailure, "no answer");
  httpFetchMany(
      {request}, 1, [&](size_t, Result<HttpResponse> done, std::chrono::nanoseconds) { result = std::move(done); },
      std::move(stop));
  return result;
}

void httpFetchMany(const std::vector<HttpRequest>& requests, size_t parallel, const HttpDoneCallback& onDone,
                   std::stop_token stop) {
  httpFetchJobs(
      requests, parallel,
      [&](size_t index, Result<HttpResponse> result, std::chrono::nanoseconds elapsed) -> std::optional<HttpRequest> {
        onDone(index, std::move(result), elapsed);
        return std::nullopt;
      },
      std::move(stop));
}

void httpFetchJobs(const std::vector<HttpRequest>& first, size_t parallel, const HttpStepCallback& onStep,
                   std::stop_token stop) {
  if (parallel == 0) parallel = 1;
  EventQueue queue;
  struct Running {
    size_t index;
    std::unique_ptr<Transfer> transfer;
    Clock::time_point started;
    std::chrono::milliseconds timeout;
  };
  std::list<Running> running;                     // at most `parallel`
  std::list<std::unique_ptr<Transfer>> closing;   // waiting for their handle's last callback
  size_t next = 0;
  std::stop_callback wake(stop, [&queue] {
    std::lock_guard lock(queue.mu);
    queue.cv.notify_one();
  });

  const Error cancelled{CommonErrc::cancelled, "stopped"};
  // Reports job `index` ended by `error`, and so every request the reports still ask for.
  auto endJob = [&](size_t index, const Error& error, std::chrono::nanoseconds elapsed) {
    while (onStep(index, std::unexpected(error), elapsed)) elapsed = std::chrono::nanoseconds(0);
  };
  // Starts `request` as job `index`'s transfer. One that cannot start is reported at once, and the
  // request its report asks for next is tried in its place; after a stop none starts.
  auto launch = [&](size_t index, HttpRequest request) {
    std::optional<HttpRequest> pending = std::move(request);
    while (pending) {
      if (stop.stop_requested()) return endJob(index, cancelled, std::chrono::nanoseconds(0));
      std::optional<Error> refused = reservedHostError(pending->url);
      if (!refused) {
        auto transfer = std::make_unique<Transfer>(*pending, queue);
        auto started = Clock::now();
        refused = transfer->start();
        if (!refused) {
          running.push_back({index, std::move(transfer), started, pending->timeout});
          return;
        }
        transfer->close();
        if (!transfer->handleClosed()) closing.push_back(std::move(transfer));
      }
      pending = onStep(index, std::unexpected(*refused), std::chrono::nanoseconds(0));
    }
  };
  auto retire = [&](std::list<Running>::iterator it, Result<HttpResponse> result) {
    Running done = std::move(*it);
    running.erase(it);
    done.transfer->close();
    if (!done.transfer->handleClosed()) closing.push_back(std::move(done.transfer));
    return std::pair{done.index, onStep(done.index, std::move(result), Clock::now() - done.started)};
  };
  auto startMore = [&] {
    while (running.size() < parallel && next < first.size() && !stop.stop_requested()) {
      size_t index = next++;
      launch(index, first[index]);
    }
  };
  auto stopAll = [&] {
    while (!running.empty()) {
      Running done = std::move(running.front());
      running.pop_front();
      done.transfer->close();
      if (!done.transfer->handleClosed()) closing.push_back(std::move(done.transfer));
      endJob(done.index, cancelled, Clock::now() - done.started);
    }
    while (next < first.size()) endJob(next++, cancelled, std::chrono::nanoseconds(0));
  };

  startMore();
  while (!running.empty() || (next < first.size() && !stop.stop_requested())) {
    if (stop.stop_requested()) {
      stopAll();
      break;
    }
    // Transfers past their time limit end as timed out.
    auto now = Clock::now();
    for (auto it = running.begin(); it != running.end();) {
      auto current = it++;
      if (current->transfer->deadline() > now) continue;
      current->transfer->abandon(
          Error{std::make_error_code(std::errc::timed_out),
                "Operation timed out after " + std::to_string(current->timeout.count()) + " milliseconds"});
      auto [index, then] = retire(current, current->transfer->takeResult());
      if (then) launch(index, std::move(*then));
    }
    startMore();
    if (running.empty()) continue;

    std::deque<Event> events;
    {
      std::unique_lock lock(queue.mu);
      auto wakeAt = Clock::now() + std::chrono::milliseconds(100);
      for (const auto& r : running) wakeAt = std::min(wakeAt, r.transfer->deadline());
      queue.cv.wait_until(lock, wakeAt, [&] { return !queue.events.empty() || stop.stop_requested(); });
      events.swap(queue.events);
    }
    for (const Event& event : events) {
      if (event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        event.transfer->markClosed();
        std::erase_if(closing, [&](const auto& t) { return t.get() == event.transfer; });
        continue;
      }
      auto it = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.transfer.get() == event.transfer; });
      if (it == running.end()) continue;  // ended already
      if (it->transfer->handle(event)) {
        auto [index, then] = retire(it, it->transfer->takeResult());
        if (then) launch(index, std::move(*then));
      }
    }
  }
  if (stop.stop_requested()) stopAll();
  // A transfer whose handle is still closing frees itself with that handle's last callback.
  for (auto& transfer : closing) {
    if (!transfer->orphan()) transfer.release();
  }
}

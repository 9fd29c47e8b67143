#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/text.hpp"

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with its request, buffers and what it learnt about the answer.
class Transfer {
 public:
  explicit Transfer(const HttpRequest& request) : request_(request), handle_(curl_easy_init()) {
    errorBuffer_[0] = '\0';
    configure();
  }
  ~Transfer() {
    if (headerList_) curl_slist_free_all(headerList_);
    if (handle_) curl_easy_cleanup(handle_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }

  // From the transfer's own start to its end, as libcurl timed it when the transfer ended (not
  // when the loop got round to it).
  std::optional<std::chrono::nanoseconds> totalTime() const {
    curl_off_t micros = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_TOTAL_TIME_T, &micros) != CURLE_OK || micros <= 0) return std::nullopt;
    return std::chrono::microseconds(micros);
  }

  Result<HttpResponse> finish(CURLcode code) {
    if (code != CURLE_OK && !headReceived_) return fail(errorCode(code), errorText(code));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = status;
    response_.peer = peerAddress();
    if (response_.tooLarge) {
      response_.bodyError = "answer larger than " + std::to_string(request_.maxBodyBytes) + " bytes";
    } else if (code != CURLE_OK) {
      response_.bodyError = errorText(code);
    }
    return std::move(response_);
  }

 private:
  void configure() {
    CURL* h = handle_;
    curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
    // Always explicit: an empty proxy disables the proxy environment variables too.
    curl_easy_setopt(h, CURLOPT_PROXY, request_.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Only the origin's head counts as "the answer arrived"; a refused CONNECT is a failure.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    useSharedTrustStore();
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request_.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (request_.freshConnection) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    const char* protocols = request_.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (request_.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    if (request_.method == "POST" || !request_.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    }
    for (const auto& header : request_.headers) headerList_ = curl_slist_append(headerList_, header.c_str());
    if (headerList_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  }

  // Parsing the system's CA bundle costs tens of milliseconds, which many handshakes on one
  // thread (a scan) cannot pay each time: libcurl loads nothing itself and every handshake gets
  // one shared store of the system's CAs plus the extra file.
  void useSharedTrustStore() {
    curl_easy_setopt(handle_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, this);
  }

  static CURLcode onSslContext(CURL*, void* sslCtx, void* self);

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->headHasLocation_ = false;
      t->response_.headers.clear();  // a new head: interim, redirect or the answer
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->response_.headers.emplace_back(line.substr(0, colon), trimUnicodeSpace(line.substr(colon + 1)));
    }
    constexpr std::string_view kLocation = "location:";
    if (equalsIgnoringAsciiCase(line.substr(0, kLocation.size()), kLocation)) t->headHasLocation_ = true;
    // The blank line ends a head; interim 1xx heads and redirects are followed by another. A
    // followed redirect's head is not the answer: were its target unreachable, the request failed.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      long status = 0;
      curl_easy_getinfo(t->handle_, CURLINFO_RESPONSE_CODE, &status);
      bool followed = t->request_.followRedirects && status >= 300 && status <= 399 && t->headHasLocation_;
      if (status >= 200 && !followed) t->headReceived_ = true;
    }
    return n;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    t->headReceived_ = true;
    size_t room = t->request_.maxBodyBytes - t->bodyBytes_;
    size_t taken = std::min(n, room);
    t->bodyBytes_ += taken;
    if (taken > 0) {
      if (t->request_.onBody) {
        if (!t->request_.onBody(std::string_view(data, taken))) return CURL_WRITEFUNC_ERROR;
      } else {
        t->response_.body.append(data, taken);
      }
    }
    if (taken < n) {
      t->response_.tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  std::string errorText(CURLcode code) const {
    return errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
  }

  // Time-outs by their standard code, connection failures by the system's error, anything else
  // as a failed outside request.
  std::error_code errorCode(CURLcode code) const {
    if (code == CURLE_OPERATION_TIMEDOUT) return std::make_error_code(std::errc::timed_out);
    long osErrno = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      return {static_cast<int>(osErrno), std::system_category()};
    }
    return CommonErrc::outsideFailure;
  }

  std::string peerAddress() const {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip) return {};
    curl_easy_getinfo(handle_, CURLINFO_PRIMARY_PORT, &port);
    std::string host(ip);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  }

  HttpRequest request_;
  CURL* handle_;
  curl_slist* headerList_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE];
  bool headReceived_ = false;
  bool headHasLocation_ = false;  // in the head being read
  size_t bodyBytes_ = 0;
  HttpResponse response_;
};

}  // namespace

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The system's trust store with an extra CA file added, one per file, built on first use and kept
// for the process. X509_STORE is safe to share between connections and threads.
class TrustStoreCache {
 public:
  X509_STORE* get(const std::string& extraCaFile) {
    std::lock_guard lock(mu_);
    X509_STORE*& cached = stores_[extraCaFile];
    if (!cached) cached = build(extraCaFile);
    return cached;
  }

 private:
  static X509_STORE* build(const std::string& extraCaFile) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // The bundle and folder libcurl itself would use, else OpenSSL's defaults.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool loaded = info->cainfo && X509_STORE_load_file(store, info->cainfo) == 1;
    if (info->capath && X509_STORE_load_path(store, info->capath) == 1) loaded = true;
    if (!loaded) X509_STORE_set_default_paths(store);
    if (!extraCaFile.empty() && X509_STORE_load_file(store, extraCaFile.c_str()) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    // What libcurl sets on the store it would have made.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex mu_;  // guards stores_
  std::map<std::string, X509_STORE*> stores_;
};

// Never destroyed: transfers on other threads may still use a store while the process exits, and
// the stores stay reachable, so leak checkers do not report them.
TrustStoreCache& trustStores() {
  static auto& cache = *new TrustStoreCache();
  return cache;
}

CURLcode Transfer::onSslContext(CURL*, void* sslCtx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  X509_STORE* store = trustStores().get(t->request_.extraCaFile);
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
  return CURLE_OK;
}

// Names under "invalid" never resolve (RFC 6761), so a request to one fails at once instead of
// asking the DNS: builds whose services are left as such placeholders send no lookups.
std::optional<Error> reservedHostError(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return std::nullopt;  // libcurl reports what is wrong with the URL itself
  }
  std::string name(host);
  curl_free(host);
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
  // One transfer loop for everything, so a stop ends a lone request as promptly as a batch.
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
  initCurlOnce();
  if (parallel == 0) parallel = 1;
  using Clock = std::chrono::steady_clock;
  struct Running {
    size_t index;
    std::unique_ptr<Transfer> transfer;
    Clock::time_point started;
  };
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  // Wakes the loop from its wait the moment a stop is requested, from any thread.
  std::stop_callback wake(stop, [&multi] {
    if (multi) curl_multi_wakeup(multi.get());
  });
  std::deque<Running> running;  // small: at most `parallel`
  size_t next = 0;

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
      std::unique_ptr<Transfer> transfer;
      // A transfer that never joined the loop would never finish, and the loop with it.
      if (!refused) {
        transfer = std::make_unique<Transfer>(*pending);
        if (!multi) {
          refused = Error{CommonErrc::outsideFailure, "curl_multi_init failed"};
        } else if (!transfer->handle()) {
          refused = Error{CommonErrc::outsideFailure, "curl_easy_init failed"};
        } else if (CURLMcode added = curl_multi_add_handle(multi.get(), transfer->handle()); added != CURLM_OK) {
          refused = Error{CommonErrc::outsideFailure,
                          std::string("curl_multi_add_handle failed: ") + curl_multi_strerror(added)};
        }
      }
      if (!refused) {
        running.push_back({index, std::move(transfer), Clock::now()});
        return;
      }
      pending = onStep(index, std::unexpected(*refused), std::chrono::nanoseconds(0));
    }
  };
  auto startMore = [&] {
    while (running.size() < parallel && next < first.size() && !stop.stop_requested()) {
      size_t index = next++;
      launch(index, first[index]);
    }
  };
  // Ends every job under way with `error`.
  auto failRunning = [&](const Error& error) {
    auto now = Clock::now();
    while (!running.empty()) {
      Running done = std::move(running.front());
      running.pop_front();
      curl_multi_remove_handle(multi.get(), done.transfer->handle());
      endJob(done.index, error, now - done.started);
    }
  };
  auto stopAll = [&] {
    failRunning(cancelled);
    while (next < first.size()) endJob(next++, cancelled, std::chrono::nanoseconds(0));
  };
  if (stop.stop_requested()) return stopAll();
  startMore();
  while (!running.empty()) {
    if (stop.stop_requested()) return stopAll();
    int stillRunning = 0;
    if (CURLMcode performed = curl_multi_perform(multi.get(), &stillRunning); performed != CURLM_OK) {
      failRunning(
          {CommonErrc::outsideFailure, std::string("curl_multi_perform failed: ") + curl_multi_strerror(performed)});
      startMore();
      continue;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto now = Clock::now();
      CURLcode code = msg->data.result;
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->transfer->handle() != msg->easy_handle) continue;
        Running done = std::move(*it);
        running.erase(it);
        curl_multi_remove_handle(multi.get(), done.transfer->handle());
        auto elapsed = done.transfer->totalTime().value_or(now - done.started);
        if (auto then = onStep(done.index, done.transfer->finish(code), elapsed)) launch(done.index, std::move(*then));
        break;
      }
    }
    if (stop.stop_requested()) return stopAll();
    startMore();
    if (!running.empty() && !stop.stop_requested()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  if (stop.stop_requested()) stopAll();
}

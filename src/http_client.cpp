/*
 * Sends HTTP(S) requests through libcurl, either one at a time with the easy interface or many at
 * once through a multi handle that keeps a bounded number in flight. Each request becomes a
 * Transfer that owns its easy handle, header list and error buffer, sets every option when it is
 * built, and collects the status and body through header and write callbacks. A transfer that
 * fails before any final head or body byte arrives gives a failure; one that fails later still
 * yields its response, with the error attached to the body. Global libcurl setup runs once, before
 * any handle is made.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace {

void initCurlOnce() {
  // call_once makes concurrent first callers wait until curl_global_init has finished, so no
  // handle is created before it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with its request, buffers and what it learnt about the answer.
class Transfer {
 public:
  // The request is copied into the Transfer because libcurl keeps pointers into its URL, proxy and
  // body strings. The error buffer is cleared first so that errorText can tell whether libcurl
  // wrote a message into it.
  explicit Transfer(const HttpRequest& request) : request_(request), handle_(curl_easy_init()) {
    errorBuffer_[0] = '\0';
    configure();
  }
  ~Transfer() {
    if (headerList_) curl_slist_free_all(headerList_);
    if (handle_) curl_easy_cleanup(handle_);
  }
  // Copying is deleted: libcurl holds `this` and pointers into the members, so a copy would leave
  // them pointing at the old object.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }

  // For example, a reset after a 200 head and part of the body still returns status 200, with
  // bodyError set. A timeout before any head gives a plain failure.
  Result<HttpResponse> finish(CURLcode code) {
    if (code != CURLE_OK && !headReceived_) return fail(errorText(code));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = status;
    if (code != CURLE_OK) response_.bodyError = errorText(code);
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
    // An empty no-proxy list overrides any no_proxy environment setting, so no host bypasses the
    // configured proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Only the origin's head counts as "the answer arrived"; a refused CONNECT is a failure.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request_.extraCaFile.empty()) addCaFile(request_.extraCaFile);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request_.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    const char* protocols = request_.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects get the same protocol set as the request, so an https-only request is never
    // redirected to plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // The empty string offers every encoding libcurl supports and decodes the answer, so the body
    // holds decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (request_.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    // A POST with an empty body still gets a body of size 0. Any other method that has a body
    // sends it under the custom method set above.
    if (request_.method == "POST" || !request_.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    }
    for (const auto& header : request_.headers) headerList_ = curl_slist_append(headerList_, header.c_str());
    if (headerList_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    // The static callbacks get `this` back as their user-data argument.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  }

  // The system's trust store stays in use; the extra file is added on top of it.
  void addCaFile(const std::string& file) {
    caFile_ = file;
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, this);
  }

  static CURLcode onSslContext(CURL*, void* sslCtx, void* self);

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    // The blank line ends a head; interim 1xx heads and redirects are followed by another.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      long status = 0;
      curl_easy_getinfo(t->handle_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) t->headReceived_ = true;
    }
    return n;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    // Any body byte counts as an answer. If onBody returns false, the transfer is aborted with a
    // write error, and finish then returns the response with bodyError set.
    t->headReceived_ = true;
    if (t->request_.onBody) {
      if (!t->request_.onBody(std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
    } else {
      t->response_.body.append(data, n);
    }
    return n;
  }

  std::string errorText(CURLcode code) const {
    // Prefers the detailed message libcurl wrote for this transfer, and falls back to the generic
    // text for the code.
    return errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
  }

  HttpRequest request_;
  CURL* handle_;
  curl_slist* headerList_ = nullptr;
  std::string caFile_;
  char errorBuffer_[CURL_ERROR_SIZE];
  bool headReceived_ = false;
  HttpResponse response_;
};

}  // namespace

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Loads the extra CA file into the TLS context's own store, next to the default trust. If the file
// cannot be loaded, the handshake ends with CURLE_SSL_CACERT_BADFILE.
CURLcode Transfer::onSslContext(CURL*, void* sslCtx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (X509_STORE_load_file(store, t->caFile_.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

// Blocks until the single transfer ends.
Result<HttpResponse> httpFetch(const HttpRequest& request) {
  initCurlOnce();
  Transfer transfer(request);
  if (!transfer.handle()) return fail("curl_easy_init failed");
  return transfer.finish(curl_easy_perform(transfer.handle()));
}

// Blocks until every request has ended. onDone runs in completion order, not request order, with
// the request's index and the time since it was added to the multi handle. A `parallel` of 0 is
// treated as 1.
void httpFetchMany(const std::vector<HttpRequest>& requests, size_t parallel, const HttpDoneCallback& onDone) {
  initCurlOnce();
  if (parallel == 0) parallel = 1;
  using Clock = std::chrono::steady_clock;
  struct Running {
    size_t index;
    std::unique_ptr<Transfer> transfer;
    Clock::time_point started;
  };
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  std::deque<Running> running;  // small: at most `parallel`
  size_t next = 0;

  auto startMore = [&] {
    while (running.size() < parallel && next < requests.size()) {
      auto transfer = std::make_unique<Transfer>(requests[next]);
      curl_multi_add_handle(multi.get(), transfer->handle());
      running.push_back({next, std::move(transfer), Clock::now()});
      ++next;
    }
  };
  startMore();
  while (!running.empty()) {
    int stillRunning = 0;
    curl_multi_perform(multi.get(), &stillRunning);
    int queued = 0;
    // Drains every completion message. The linear search stays short because at most `parallel`
    // transfers are running.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto now = Clock::now();
      CURLcode code = msg->data.result;
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->transfer->handle() != msg->easy_handle) continue;
        Running done = std::move(*it);
        running.erase(it);
        // The easy handle leaves the multi handle before finish, and `done` destroys the Transfer
        // after onDone returns.
        curl_multi_remove_handle(multi.get(), done.transfer->handle());
        onDone(done.index, done.transfer->finish(code), now - done.started);
        break;
      }
    }
    startMore();
    // Freed slots are refilled before polling. The poll waits at most 100 ms before the next
    // perform.
    if (!running.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
}

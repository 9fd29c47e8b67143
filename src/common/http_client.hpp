#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

// A bound for answers whose caller names none; far above any answer the program expects.
inline constexpr size_t kDefaultAnswerLimit = size_t{1} << 20;

// One outside HTTP exchange. Every call the program makes to an outside service goes through
// here, so each one has an overall time limit, a size limit and an explicit proxy.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Refuses the request, and any redirect, whose URL is not https.
  bool httpsOnly = false;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when non-empty or when method is POST
  // "" goes direct, whatever the proxy environment variables say. Otherwise an HTTP proxy URL;
  // user information in it is sent as Basic proxy credentials.
  std::string proxy;
  // Covers connecting, TLS, the request, the answer's head and reading the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A CA bundle trusted besides the system's (tests). Certificates are always verified.
  std::string extraCaFile;
  bool followRedirects = true;
  // A connection of its own, not kept for later requests, and no TLS session resumed: the
  // exchange always includes connecting and the whole handshake.
  bool freshConnection = false;
  // When set, body bytes go here as they arrive instead of into HttpResponse::body; returning
  // false aborts the transfer (reported as a body error).
  std::function<bool(std::string_view)> onBody;
  // The most body bytes taken (after content decoding). The transfer ends there: the bytes up to
  // the limit are kept and the answer is marked tooLarge.
  size_t maxBodyBytes = kDefaultAnswerLimit;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The transfer broke after the head had arrived (a cut connection, the time limit, the size
  // limit). The bytes that arrived are kept; callers that need the whole body check this.
  std::string bodyError;
  // The body reached the request's maxBodyBytes and the rest was not read.
  bool tooLarge = false;
  // The fields of the answer's head, in order, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  // The address the transfer was connected to, "IP:PORT": the proxy's when it went through one.
  std::string peer;

  // The first value of a header field (name in any letter case), or absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Sends the request and reads the answer to its end, or until `stop` is requested. Fails only
// when no response head arrived (the code says why: std::errc::timed_out, the system's error of
// the connection, CommonErrc::cancelled, or CommonErrc::outsideFailure; the detail is libcurl's
// text); the status code is not judged.
Result<HttpResponse> httpFetch(const HttpRequest& request, std::stop_token stop = {});

// Runs many requests with at most `parallel` of them under way at once, all on the calling thread.
// Each request's clock starts when it is actually started, not when it was queued. `onDone` is
// called once per request, in the order they finish. A stop ends every request under way at once
// and every one not yet started, each failing with CommonErrc::cancelled.
using HttpDoneCallback =
    std::function<void(size_t index, Result<HttpResponse> result, std::chrono::nanoseconds elapsed)>;
void httpFetchMany(const std::vector<HttpRequest>& requests, size_t parallel, const HttpDoneCallback& onDone,
                   std::stop_token stop = {});

// The same for jobs of several requests one after another: `first` holds each job's first
// request, and `onStep`, called once per finished request with its job's index, returns the job's
// next request, which starts at once in the same slot (its clock starting then), or nothing when
// the job is done. A stop fails the requests under way, those not yet started and any next request
// asked for after it with CommonErrc::cancelled, each reported to `onStep` without starting.
using HttpStepCallback = std::function<std::optional<HttpRequest>(
    size_t index, Result<HttpResponse> result, std::chrono::nanoseconds elapsed)>;
void httpFetchJobs(const std::vector<HttpRequest>& first, size_t parallel, const HttpStepCallback& onStep,
                   std::stop_token stop = {});

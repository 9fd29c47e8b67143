#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// One outside HTTP exchange. Every call the program makes to an outside service goes through
// here, so each one has an overall time limit and an explicit proxy.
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
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The transfer broke after the head had arrived (a cut connection, the time limit). The bytes
  // that arrived are kept; callers that need the whole body check this.
  std::string bodyError;
};

// Sends the request and reads the answer to its end. Fails only when no response head arrived;
// the status code is not judged.
Result<HttpResponse> httpFetch(const HttpRequest& request);

// Runs many requests with at most `parallel` of them under way at once, all on the calling thread.
// Each request's clock starts when it is actually started, not when it was queued. `onDone` is
// called once per request, in the order they finish.
using HttpDoneCallback =
    std::function<void(size_t index, Result<HttpResponse> result, std::chrono::nanoseconds elapsed)>;
void httpFetchMany(const std::vector<HttpRequest>& requests, size_t parallel, const HttpDoneCallback& onDone);

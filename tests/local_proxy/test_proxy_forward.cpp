// Plain forwarding through the local proxy: direct, through an upstream, to and over TLS.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <boost/asio/ssl.hpp>
#endif

#include <future>

#include "fake_server.hpp"
#include "proxy_client.hpp"
#include "local_proxy/proxy_server.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

FakeResponse answer(std::string body) { return FakeResponse{200, {}, std::move(body)}; }

std::string get(const std::string& url, const std::string& extraHeaders = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: ignored.invalid\r\n" + extraHeaders + "\r\n";
}

// 64 << 20 is 67,108,864 bytes, exactly 1024 pieces of 64 KiB. A return value below this means the
// peer stopped taking bytes; reaching it means the line was never cut off.
constexpr size_t kEndless = 64 << 20;

// Writes `start`, then more of a line that never ends, until the peer gives up or kEndless bytes
// are out; then ends the sending side. Returns the bytes written after `start`.
size_t sendEndlessLine(tcp::socket& s, const std::string& start) {
  const std::string piece(64 * 1024, 'x');
  boost::system::error_code ec;
  // Every write uses an error_code, so nothing throws. The first failure, such as a reset from the
  // proxy, leaves ec set and stops the loop below.
  boost::asio::write(s, boost::asio::buffer(start), ec);
  size_t sent = 0;
  while (!ec && sent < kEndless) sent += boost::asio::write(s, boost::asio::buffer(piece), ec);
  // Half-closing lets the peer see the end of the stream. The error is ignored because the socket
  // may already be broken.
  s.shutdown(tcp::socket::shutdown_send, ec);
  return sent;
}

}  // namespace

// The origin's raw reply holds repeated fields, an invented reason phrase and a Location header,
// so the test can tell what the proxy keeps, merges or rewrites.
TEST(Forward, DirectRequestAndResponsePassUnchangedButForProxyConnection) {
  // Answers every request head with these raw bytes and records the heads.
  FakeConnectProxy origin(
      "HTTP/1.1 201 Made It Up\r\nX-Multi: one\r\nSet-Cookie: a=1\r\nX-Multi: two\r\nSet-Cookie: b=2\r\n"
      "Location: /elsewhere\r\nContent-Length: 5\r\n\r\nhello");
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  std::string url = "http://" + origin.addr() + "/path?q=1";
  client.send("POST " + url + " HTTP/1.1\r\nHost: " + origin.addr() +
              "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\nX-Client: c\r\nContent-Length: 4\r\n\r\nbody");
  auto res = client.response();

  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res.reason(), "Created");  // the proxy's own reason phrase
  // The repeated X-Multi and Set-Cookie fields are collected in order. They must arrive as
  // separate fields, not folded into one comma-joined value.
  std::vector<std::string> multi, cookies;
  for (const auto& field : res) {
    if (field.name_string() == "X-Multi") multi.emplace_back(field.value());
    if (field.name_string() == "Set-Cookie") cookies.emplace_back(field.value());
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(res["Location"], "/elsewhere");
  EXPECT_EQ(res.body(), "hello");

  auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  // The absolute-form target becomes origin form: the scheme and authority go, while the path and
  // the query stay.
  EXPECT_TRUE(head.starts_with("POST /path?q=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: " + origin.addr() + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Client: c\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
}

TEST(Forward, ClientConnectionCarriesManyRequestsAndRedirectsAreNotFollowed) {
  FakeHttpServer origin([](const FakeRequest& r) {
    if (r.target == "/old") return FakeResponse{302, {{"Location", "/new"}}, ""};
    return answer("at " + r.target);
  });
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  client.send(get(origin.url() + "/old"));
  auto redirect = client.response();
  EXPECT_EQ(redirect.result_int(), 302u);
  EXPECT_EQ(redirect["Location"], "/new");
  client.send(get(origin.url() + "/next"));
  EXPECT_EQ(client.response().body(), "at /next");
  client.send("HEAD " + origin.url() + "/head HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.response(true);
  EXPECT_EQ(head.result_int(), 200u);
  // 8 is the length of "at /head", the body the handler would give for that path. The next
  // exchange, reading "at /last", shows that no body bytes were left on the connection after the
  // HEAD answer.
  EXPECT_EQ(head["Content-Length"], "8");
  client.send(get(origin.url() + "/last"));
  EXPECT_EQ(client.response().body(), "at /last");
  // The four requests are /old, /next, /head and /last, all on the one client connection.
  EXPECT_EQ(origin.requests().size(), 4u);
}

TEST(Forward, UploadsOneAfterAnotherKeepTheClientConnection) {
  // Each body comes with its head and the origin answers at once, so an answer may be read in full
  // before the upload is seen to end; that must not end the client connection.
  FakeHttpServer origin([](const FakeRequest& r) { return answer(r.body); });
  auto proxy = startProxy();
  // The watchdog bounds the client's whole life, and a thousand exchanges take over 20 s under Wine
  // on a busy machine.
  ProxyClient client(proxy->Addr(), std::chrono::seconds(120));
  // There are 1000 POSTs in sequence on one connection, and each body is the decimal index. For
  // example, i = 42 sends Content-Length 2 and the body "42". ASSERT stops at the first echo that
  // differs.
  for (int i = 0; i < 1000; ++i) {
    std::string body = std::to_string(i);
    client.send("POST " + origin.url() + "/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    ASSERT_EQ(client.response().body(), body) << "request " << i;
  }
}

TEST(Forward, ThroughUpstreamSendsAbsoluteUrlAndItsCredentials) {
  FakeHttpServer upstream([](const FakeRequest& r) { return answer("via upstream " + r.target); });
  struct Case {
    std::string entry;
    std::string authorization;  // expected value at the upstream
  };
  // The first entry has no credentials, so the client's own Proxy-Authorization passes through.
  // The other two carry credentials, one plainly and one with percent escapes and a scheme. The
  // upstream must see a Basic value built from those credentials in place of the client's.
  const Case cases[] = {
      {upstream.addr(), "Basic client-own"},
      {"user:pass@" + upstream.addr(), "Basic dXNlcjpwYXNz"},
      {"http://us%65r:p%40ss%3Aw%25d%24%23%5C%ED%95%9C@" + upstream.addr(), "Basic dXNlcjpwQHNzOnclZCQjXO2VnA=="},
  };
  auto proxy = startProxy();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].entry);
    // One running proxy gets a new upstream before each case, and every case uses a fresh client
    // connection.
    proxy->SetUpstream(cases[i].entry);
    ProxyClient client(proxy->Addr());
    client.send(get("http://127.0.0.1:9/page?x=1", "Proxy-Authorization: Basic client-own\r\n"));
    EXPECT_EQ(client.response().body(), "via upstream http://127.0.0.1:9/page?x=1");
    auto recorded = upstream.requests();
    // The upstream's record grows across cases, so the request of case i sits at index i.
    ASSERT_EQ(recorded.size(), i + 1);
    EXPECT_EQ(recorded[i].target, "http://127.0.0.1:9/page?x=1");
    EXPECT_EQ(recorded[i].header("Host"), "127.0.0.1:9");
    EXPECT_EQ(recorded[i].header("Proxy-Authorization"), cases[i].authorization);
  }
}

TEST(Forward, SpeaksTlsToHttpsTargetsAndHttpsUpstreams) {
  if (auto why = tlsFakesMissing(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  // Both TLS servers present certificates from the test CA, which the proxy trusts only through
  // extraCaFile.
  FakeHttpServer origin([](const FakeRequest& r) { return answer("secure " + r.target); }, ca);
  FakeHttpServer tlsUpstream([](const FakeRequest& r) { return answer("tls upstream " + r.target); }, ca);
  FakeConnectProxy connectUpstream;
  ProxyServerOptions options;
  options.extraCaFile = ca.caCertFile.string();
  auto proxy = startProxy(options);

  struct Case {
    std::string upstream;
    std::string url;
    std::string body;
  };
  // The cases are: direct TLS to the origin; TLS to an https upstream carrying a plain-http
  // absolute URL; and a CONNECT through a plain upstream, followed by TLS to the origin inside the
  // tunnel.
  const Case cases[] = {
      {"", origin.url() + "/direct", "secure /direct"},
      {"https://" + tlsUpstream.addr(), "http://127.0.0.1:9/plain", "tls upstream http://127.0.0.1:9/plain"},
      {"http://u:p@" + connectUpstream.addr(), origin.url() + "/tunnelled", "secure /tunnelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream + " " + c.url);
    proxy->SetUpstream(c.upstream);
    ProxyClient client(proxy->Addr());
    client.send(get(c.url));
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    EXPECT_EQ(res.body(), c.body);
  }
  // Only the third case goes through connectUpstream, so it must have seen exactly one head.
  ASSERT_EQ(connectUpstream.heads().size(), 1u);
  // The CONNECT head is compared byte for byte. It holds the authority-form target, Host, the
  // entry's credentials as Basic, and no other field.
  EXPECT_EQ(connectUpstream.heads()[0], "CONNECT " + origin.addr() + " HTTP/1.1\r\nHost: " + origin.addr() +
                                            "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");

  // Without the test CA the certificate is not trusted.
  auto strict = startProxy();
  ProxyClient client(strict->Addr());
  client.send(get(origin.url() + "/untrusted"));
  auto res = client.response();
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_TRUE(res.body().starts_with("TLS handshake with 127.0.0.1: certificate verify failed")) << res.body();
}

TEST(Forward, FailuresAnswer502WithTheErrorText) {
  // Slow answers after 3 s, well past the 500 ms response-head time-out set below.
  FakeHttpServer slow([](const FakeRequest&) {
    FakeResponse r = answer("late");
    r.delay = 3s;
    return r;
  });
  FakeHttpServer origin([](const FakeRequest&) { return answer("reached"); });
  FakeTcpServer silent(sinkHandler());  // accepts, never answers a TLS handshake
  ProxyServerOptions options;
  options.responseHeadTimeout = 500ms;
  options.connectTimeout = 400ms;
  auto proxy = startProxy(options);
  struct Case {
    std::string upstream;
    std::string request;
    std::string body;
  };
  // Every case must end in a 502 with its exact text. A target in origin form is refused because a
  // proxy needs an absolute URL, and an upstream with a space in its host fails instead of falling
  // back to a direct connection.
  const Case cases[] = {
      {"", get("/relative"), "request target \"/relative\": invalid URL: not an absolute URL\n"},
      {"", get("ftp://127.0.0.1/file"), "unsupported URL scheme \"ftp\"\n"},
      {"", get(slow.url() + "/"), "no response head within 500ms\n"},
      // A body that came with its head: the upload ends at once, and the wait for the head is bounded.
      {"", "POST " + slow.url() + "/ HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
       "no response head within 500ms\n"},
      {"", get("https://" + silent.addr() + "/"), "TLS handshake with 127.0.0.1: timed out after 400ms\n"},
      // An upstream that is no URL must not let requests slip out directly.
      {"http://127.0.0 .1:8080", get(origin.url() + "/"), "upstream proxy: invalid URL: invalid character \" \" in host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    proxy->SetUpstream(c.upstream);
    ProxyClient client(proxy->Addr());
    client.send(c.request);
    auto res = client.response();
    expectErrorReply(res, 502, c.body);
    EXPECT_EQ(res.reason(), "Bad Gateway");
  }
  // Only the last case aimed at this origin. A count of zero shows the invalid upstream did not
  // leak the request out directly.
  EXPECT_EQ(origin.requests().size(), 0u);
}

TEST(Forward, BodiesStreamPieceByPieceBothWays) {
  // The origin answers only after the first half of the upload has reached it, and finishes its
  // download only after the client has seen its first half: neither body can be held whole.
  std::promise<void> clientSawFirstHalf, originSawFirstHalf;
  auto sawFirstHalf = clientSawFirstHalf.get_future();
  std::promise<std::string> uploadSeen;
  FakeTcpServer origin([&](tcp::socket& s) {
    std::string got = readUntil(s, "up-first");
    originSawFirstHalf.set_value();
    writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\ndown-first");
    got += readUntil(s, "up-second");
    uploadSeen.set_value(got);
    if (sawFirstHalf.wait_for(10s) != std::future_status::ready) return;
    // The head has already been relayed by this point, so the head timer must not cut a body that
    // pauses.
    std::this_thread::sleep_for(700ms);  // longer than the response-head time-out
    writeAll(s, "down-secnd");
  });
  ProxyServerOptions options;
  options.responseHeadTimeout = 500ms;
  auto proxy = startProxy(options);
  ProxyClient client(proxy->Addr());
  client.send("POST http://" + origin.addr() + "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\nup-first");
  ASSERT_EQ(originSawFirstHalf.get_future().wait_for(10s), std::future_status::ready);
  client.send("up-second");
  // The reads ask for exact byte counts, so the head and each half are checked as they arrive
  // rather than after the whole response.
  std::string head = client.read(std::string("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n").size());
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
  EXPECT_EQ(client.read(10), "down-first");
  clientSawFirstHalf.set_value();
  EXPECT_EQ(client.read(10), "down-secnd");
  std::string upload = uploadSeen.get_future().get();
  // The origin's record starts with the request head, so only the tail is compared.
  EXPECT_TRUE(upload.ends_with("\r\n\r\nup-firstup-second")) << upload;
}

TEST(Forward, ClientFailingBeforeTheResponseHeadAbandonsTheExchange) {
  std::promise<Clock::time_point> originSawEnd;
  FakeTcpServer origin([&](tcp::socket& s) {
    // The origin reads the head, then reads until the proxy's side ends, and records when that
    // happened.
    readUntil(s, "\r\n\r\n");
    readAll(s);  // until the proxy drops its side
    originSawEnd.set_value(Clock::now());
  });
  auto proxy = startProxy();
  Clock::time_point left;
  {
    ProxyClient client(proxy->Addr());
    client.send(get("http://" + origin.addr() + "/slow"));
    // The 200 ms pause gives the proxy time to connect to the origin and forward the head before
    // the client resets.
    std::this_thread::sleep_for(200ms);
    // Closing with a reset: a connection that has failed, not one that only finished sending.
    client.socket.set_option(boost::asio::socket_base::linger(true, 0));
    client.socket.close();  // not by the destructor, which drops the linger setting
    left = Clock::now();
  }
  auto ended = originSawEnd.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);  // far below the 15 s head time-out
  // The proxy must drop the origin connection within 2 s of the client's reset, instead of waiting
  // for the response head.
  EXPECT_LT(ended.get() - left, 2s);
}

TEST(Forward, ClientThatShutsDownItsSendingSideStillGetsTheAnswer) {
  FakeHttpServer origin([](const FakeRequest& r) {
    FakeResponse res = answer(r.method + " " + r.body);
    res.delay = 200ms;  // the half-close reaches the proxy before the answer
    return res;
  });
  const std::string requests[] = {
      get(origin.url() + "/"),
      "POST " + origin.url() + "/ HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
  };
  auto proxy = startProxy();
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    ProxyClient client(proxy->Addr());
    client.send(request);
    // The half-close comes only after the whole request, body included, has been written.
    client.socket.shutdown(tcp::socket::shutdown_send);
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), request.starts_with("GET") ? "GET " : "POST body");
    // Once the answer is written, the proxy ends the connection, because the client has already
    // said it sends nothing more.
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST(Forward, InterimAnswersReachTheClientWhileItHoldsBackItsBody) {
  // The origin asks for the body with 100 Continue (and gives an early hint first), as servers
  // do for a request with "Expect: 100-continue"; the client sends its body only after that.
  FakeTcpServer origin([](tcp::socket& s) {
    readUntil(s, "\r\n\r\n");
    writeAll(s, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n");
    std::string body = readUntil(s, "data");
    writeAll(s, "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\nstored!");
  });
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr(), 10s);
  client.send("PUT http://" + origin.addr() + "/f HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The 103 arrives with the proxy's reason phrase and its Link field intact, and the 100 arrives
  // unchanged. If either stayed buffered, the client would wait until its 10 s watchdog.
  const std::string interim =
      "HTTP/1.1 103 Informational\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.read(interim.size()), interim);
  client.send("data");
  auto res = client.response();
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res.body(), "stored!");
}

TEST(Forward, AnswerThatComesBeforeTheUploadEndsIsRelayed) {
  // The origin refuses a large upload once it sees the head, then reads (and drops) what still
  // comes until the proxy gives up on the upload.
  FakeTcpServer origin([](tcp::socket& s) {
    readUntil(s, "\r\n\r\n");
    writeAll(s, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
    boost::system::error_code ec;
    // The origin half-closes after its answer, then reads and drops whatever the proxy still
    // forwards.
    s.shutdown(tcp::socket::shutdown_send, ec);
    readAll(s);
  });
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  // The head declares 10,485,760 bytes (10 MiB), but only 65,536 follow. The 413 must still be
  // relayed although the upload never completes.
  client.send("POST http://" + origin.addr() + "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" +
              std::string(64 * 1024, 'u'));
  auto res = client.response();
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "too big!");
  // The rest of the body never came, so the connection cannot carry another request.
  EXPECT_TRUE(client.closedByPeer());
}

TEST(Forward, StatusLinesWithoutOrWithUnknownReasonPhrases) {
  struct Case {
    std::string statusLine;  // from the origin
    unsigned status;
    std::string reason;  // as the client gets it
  };
  const Case cases[] = {
      {"HTTP/1.1 200", 200, "OK"},
      {"HTTP/1.0 404", 404, "Not Found"},
      {"HTTP/1.1 204 ", 204, "No Content"},
      {"HTTP/1.1 299 Whatever", 299, "Success"},
      {"HTTP/1.1 418 I'm a teapot", 418, "Client Error"},
      {"HTTP/1.1 425", 425, "Client Error"},
      {"HTTP/1.1 597 Nonstandard", 597, "Server Error"},
  };
  auto proxy = startProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusLine);
    // A 204 carries no body, so its reply has neither a Content-Length nor "ok".
    bool bodyless = c.status == 204;
    // A new raw-reply server is made for each case, each answering with one fixed status line.
    FakeConnectProxy origin(c.statusLine + "\r\n" + (bodyless ? "" : "Content-Length: 2\r\n") + "\r\n" +
                            (bodyless ? "" : "ok"));
    ProxyClient client(proxy->Addr());
    client.send(get("http://" + origin.addr() + "/"));
    auto res = client.response();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.reason(), c.reason);
    EXPECT_EQ(res.body(), bodyless ? "" : "ok");
  }
}

TEST(Forward, RequestWhoseCodingsDoNotEndInChunkedIsRefused) {
  FakeHttpServer origin([](const FakeRequest&) { return answer("reached"); });
  auto proxy = startProxy();
  for (std::string codings : {"chunked, gzip", "gzip", "identity"}) {
    SCOPED_TRACE(codings);
    ProxyClient client(proxy->Addr());
    client.send("POST " + origin.url() + "/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
                "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto res = client.response();
    expectErrorReply(res, 400, "malformed request: chunked is not the final transfer coding\n");
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_EQ(origin.requests().size(), 0u);
}

TEST(Forward, TlsOriginClosingWithoutNotifyEndsACloseDelimitedBody) {
#ifdef _WIN32
  GTEST_SKIP() << tlsFakesMissing();
#else
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  // The server side loads the test CA's server certificate and key, so the proxy verifies the
  // origin through extraCaFile.
  boost::asio::ssl::context serverTls(boost::asio::ssl::context::tls_server);
  serverTls.use_certificate_chain_file(ca.serverCertFile.string());
  serverTls.use_private_key_file(ca.serverKeyFile.string(), boost::asio::ssl::context::pem);
  struct Case {
    std::string reply;
    std::string body;  // empty: the client sees a cut-off answer
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end"},
      // A Content-Length body that ends early stays a failure.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut short", ""},
  };
  ProxyServerOptions options;
  options.extraCaFile = ca.caCertFile.string();
  auto proxy = startProxy(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Answers, then closes the TCP connection without a TLS close_notify.
    FakeTcpServer origin([&](tcp::socket& s) {
      boost::asio::ssl::stream<tcp::socket&> tls(s, serverTls);
      boost::system::error_code ec;
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) return;
      boost::asio::streambuf head;
      boost::asio::read_until(tls, head, "\r\n\r\n", ec);
      // The handler never calls tls.shutdown, so it returns without sending close_notify.
      boost::asio::write(tls, boost::asio::buffer(c.reply), ec);
    });
    ProxyClient client(proxy->Addr());
    client.send(get("https://127.0.0.1:" + std::to_string(origin.port()) + "/"));
    // With Content-Length 100, only the 9 bytes of "cut short" arrive. The answer cannot be parsed
    // whole, so the raw bytes are read until the proxy closes.
    if (c.body.empty()) {
      // What came, and then the end of the connection.
      EXPECT_TRUE(client.readToEnd().ends_with("\r\n\r\ncut short"));
      continue;
    }
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), c.body);
  }
#endif
}

TEST(Forward, EveryResponseFramingReachesTheClient) {
  std::string large(300 * 1024, '\0');
  // This fills 307,200 bytes with the pattern i·7 mod 251; for example, i = 40 gives 280 mod 251 =
  // 29. The pattern repeats every 251 bytes, which is out of step with power-of-two buffer sizes,
  // so a lost or repeated block changes the content.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    std::string reply;  // raw bytes from the origin, which then closes
    std::string version;
    std::string body;
    std::string transferEncoding;  // as the client sees it
    bool connectionStays;
  };
  // A close-delimited body sent to an HTTP/1.1 client is re-framed as chunked, with chunked
  // appended after any coding already present, so the client connection can carry another request.
  // An HTTP/1.0 client cannot take chunked: the proxy removes the chunking, keeps any other
  // coding, sends until close and then closes.
  const Case cases[] = {
      {"content length, large", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       "1.1", large, "", true},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", "1.1",
       "hello world", "chunked", true},
      {"until close, HTTP/1.1 client", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end", "1.1", "until the end", "chunked",
       true},
      {"until close with a coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nraw", "1.1", "raw",
       "identity, chunked", true},
      {"until close, HTTP/1.0 client", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "1.0", "until the end", "", false},
      {"chunked, HTTP/1.0 client",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", "1.0",
       "hello world", "", false},
      {"coded and chunked, HTTP/1.0 client",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nraw\r\n0\r\n\r\n", "1.0",
       "raw", "identity", false},
  };
  FakeHttpServer next([](const FakeRequest&) { return answer("next"); });
  auto proxy = startProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnectProxy origin(c.reply);
    ProxyClient client(proxy->Addr());
    client.send("GET http://" + origin.addr() + "/ HTTP/" + c.version + "\r\nHost: x\r\n\r\n");
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure on the 300 KiB body prints only
    // its size.
    EXPECT_TRUE(res.body() == c.body) << res.body().size() << " bytes";
    EXPECT_EQ(res[boost::beast::http::field::transfer_encoding], c.transferEncoding);
    // The follow-up request goes to a different origin on the same client connection, which proves
    // the previous body framing ended cleanly.
    if (c.connectionStays) {
      client.send(get(next.url() + "/"));
      EXPECT_EQ(client.response().body(), "next");
    } else {
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

TEST(Forward, LargeBodiesBothWaysLeaveTheConnectionReady) {
  // The upload is 614,400 bytes and the download 1,048,576. Different multipliers and moduli (13
  // mod 251, 31 mod 253) keep the two patterns from being mistaken for each other.
  std::string upload(600 * 1024, '\0'), download(1 << 20, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 13 % 251);
  for (size_t i = 0; i < download.size(); ++i) download[i] = static_cast<char>(i * 31 % 253);
  FakeHttpServer origin([&](const FakeRequest& r) {
    // A single changed byte in the upload turns the answer into "upload damaged".
    if (r.method == "POST") return answer(r.body == upload ? download : "upload damaged");
    return answer("next " + r.target);
  });
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  // The next request follows the upload in the same write: it must not travel on with the body.
  client.send("POST " + origin.url() + "/up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) +
              "\r\n\r\n" + upload + get(origin.url() + "/after"));
  auto res = client.response();
  EXPECT_TRUE(res.body() == download) << res.body().substr(0, 40);
  // The second answer shows that the bytes after the body were parsed as a request of their own.
  EXPECT_EQ(client.response().body(), "next /after");
}

TEST(Forward, ClientLeavingMidDownloadLeavesTheProxyServing) {
  // The origin sends in bursts and goes on after the client has left, having read all it got:
  // the proxy then writes into a connection its peer has closed.
  constexpr size_t kBurst = 64 * 1024;
  constexpr int kBursts = 8;
  // Content-Length is 8 × 65,536 = 524,288 bytes. The origin sends the head with the first burst,
  // then the other seven bursts 20 ms apart, but only after the client has left.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBurst * kBursts) + "\r\n\r\n";
  const std::string burst(kBurst, 'x');
  std::promise<void> clientLeft, originDone;
  auto left = clientLeft.get_future();
  FakeTcpServer origin([&](tcp::socket& s) {
    readUntil(s, "\r\n\r\n");
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head + burst), ec);
    if (!ec && left.wait_for(10s) == std::future_status::ready) {
      for (int i = 1; i < kBursts && !ec; ++i) {
        boost::asio::write(s, boost::asio::buffer(burst), ec);
        std::this_thread::sleep_for(20ms);
      }
    }
    originDone.set_value();
  });
  FakeHttpServer next([](const FakeRequest&) { return answer("next"); });
  auto proxy = startProxy();
  {
    ProxyClient client(proxy->Addr());
    client.send(get("http://" + origin.addr() + "/large"));
    // The client reads the head and the first burst, and its scope ends before the rest is sent.
    ASSERT_EQ(client.read(head.size() + kBurst).size(), head.size() + kBurst);
  }
  clientLeft.set_value();
  // A fresh client is served afterwards, which shows that failed writes into the closed connection
  // did not stop the proxy.
  ASSERT_EQ(originDone.get_future().wait_for(10s), std::future_status::ready);
  ProxyClient client(proxy->Addr());
  client.send(get(next.url() + "/"));
  EXPECT_EQ(client.response().body(), "next");
}

TEST(Forward, EndlessChunkSizeLineIsCutOffInEitherDirection) {
  auto proxy = startProxy();
  // Both directions run against the same proxy. In each, the side that sends the endless line gets
  // a count, and that count must fall below kEndless.
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "request body" : "response body");
    std::promise<size_t> originSent;
    FakeTcpServer origin([&](tcp::socket& s) {
      readUntil(s, "\r\n\r\n");
      if (fromClient) {
        // In the request direction, the origin only drains what the proxy forwards until it
        // closes, and reports 0.
        readAll(s);
        originSent.set_value(0);
      } else {
        // The chunk size "5" is followed by an extension that never ends, so the size line has no
        // CRLF.
        originSent.set_value(sendEndlessLine(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;"));
      }
    });
    ProxyClient client(proxy->Addr());
    std::string request = "http://" + origin.addr() + "/ HTTP/1.1\r\nHost: x\r\n";
    if (fromClient) {
      // The client itself writes the endless line. A count below kEndless means the proxy stopped
      // reading or reset the connection.
      EXPECT_LT(sendEndlessLine(client.socket, "POST " + request + "Transfer-Encoding: chunked\r\n\r\n5;"), kEndless);
    } else {
      client.send("GET " + request + "\r\n");
      EXPECT_LT(originSent.get_future().get(), kEndless);
    }
    // The client reads until the proxy closes, whatever reply came first.
    client.readToEnd();
  }
}

TEST(Forward, BodyThatCouldNotBeSentIsNeverTakenForTheNextRequest) {
  // The origin resets the connection once it has the head; the body, itself a request to a second
  // origin, arrives after that.
  std::promise<void> headSeen;
  FakeTcpServer resetting([&](tcp::socket& s) {
    // A zero linger makes the close on handler return send a reset, right after the head is read.
    s.set_option(boost::asio::socket_base::linger(true, 0));
    readUntil(s, "\r\n\r\n");
    headSeen.set_value();
  });
  FakeHttpServer second([](const FakeRequest& r) { return answer("at " + r.target); });
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  // The declared body is exactly a full GET head aimed at the second origin, and its size becomes
  // the Content-Length.
  std::string smuggled = get(second.url() + "/smuggled");
  client.send("POST http://" + resetting.addr() + "/ HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(smuggled.size()) + "\r\n\r\n");
  ASSERT_EQ(headSeen.get_future().wait_for(10s), std::future_status::ready);
  auto res = client.response();
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_TRUE(res.body().starts_with("read response: ")) << res.body();
  boost::system::error_code ec;
  // The body arrives only after the 502. The write error is ignored because the proxy may already
  // have closed.
  boost::asio::write(client.socket, boost::asio::buffer(smuggled), ec);
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(second.requests().size(), 0u);
}

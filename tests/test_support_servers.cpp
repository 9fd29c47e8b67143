#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "temp_dir.hpp"

using namespace testing_support;

// The fakes every suite builds on: prove they speak plain HTTP and TLS with the test CA.
TEST(FakeServers, HttpAndTlsAnswerAndRecord) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  for (bool tls : {false, true}) {
    FakeHttpServer server([](const FakeRequest& r) { return FakeResponse{200, {{"X-A", "1"}}, "hi " + r.target}; },
                          tls ? std::optional<TestCa>(ca) : std::nullopt);
    std::string cmd = "curl -s --cacert " + ca.caCertFile.string() + " " + server.url() + "/p 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), "hi /p") << (tls ? "tls" : "plain");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
  }
}

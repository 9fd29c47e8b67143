// The local-proxy developer tool as a real child process.
#include <gtest/gtest.h>
#include <signal.h>

#include "fake_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;

TEST(LocalProxyTool, PrintsAddressSetsUpstreamPerLineAndServesUntilSignalled) {
  // A fresh tool runs for each signal, each stopped by that signal.
  for (int signal : {SIGTERM, SIGINT}) {
    FakeTcpServer echo(echoHandler());
    ChildProcess tool({builtProgram("tools/local-proxy").string()}, {.input = true});
    // The tool's first output line is its listening address.
    std::string addr = tool.readLine().value_or("<end of output>");
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;

    const std::pair<std::string, std::string> lines[] = {
        {" 10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"https://u:p@10.0.0.2:443", "https://u:p@10.0.0.2:443"},
        {"", ""},
    };
    for (const auto& [line, stored] : lines) {
      EXPECT_TRUE(tool.writeLine(line)) << line;
      EXPECT_EQ(tool.readLine(), stored) << line;
    }
    // Direct after the empty line. Where signals stop the tool, the end of its input does not.
#ifndef _WIN32
    tool.closeInput();
#endif
    ProxyClient client(addr);
    client.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
    // 39 is the length of the Established reply.
    EXPECT_EQ(client.read(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    client.send("tool");
    EXPECT_EQ(client.read(4), "tool");

    // Both signals must end the tool with exit status 0.
    EXPECT_EQ(tool.stopWith(signal), 0) << "signal " << signal;
  }
}

TEST(LocalProxyTool, CutOnSwitchEndsTunnelsOfThePreviousRoute) {
  FakeTcpServer echo(echoHandler());
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "--cut-on-switch" : "default");
    std::vector<std::string> args{builtProgram("tools/local-proxy").string()};
    if (cut) args.push_back("--cut-on-switch");
    ChildProcess tool(args, {.input = true});
    std::string addr = tool.readLine().value_or("<end of output>");
    ProxyClient tunnel(addr);
    tunnel.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tunnel.read(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    // Switches the route while the tunnel is open; whether it survives depends on the flag.
    ASSERT_TRUE(tool.writeLine("127.0.0.1:9"));
    EXPECT_EQ(tool.readLine(), "http://127.0.0.1:9");
    if (cut) {
      // With the flag, the open tunnel is ended by the switch.
      EXPECT_TRUE(tunnel.closedByPeer());
    } else {
      tunnel.send("old route");
      // Without the flag, the tunnel keeps carrying data on the old route.
      EXPECT_EQ(tunnel.read(9), "old route");
    }
  }
}

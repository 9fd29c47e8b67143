// Serves a LocalProxyServer for benchmarks and manual checks.
// Usage: local-proxy [--cut-on-switch] [--no-reuse] [--ca-file FILE]
// With --cut-on-switch, a change of the upstream ends the connections of the previous route.
// With --no-reuse, every request and tunnel gets a new outbound connection (for comparisons).
// With --ca-file, certificates of that CA are trusted too (an https upstream of a test).
// Prints "127.0.0.1:PORT" first; then each line read from standard input becomes the upstream
// (an empty line: direct) and is answered with the upstream as stored. At end of input it keeps
// serving; SIGINT or SIGTERM end it with status 0. On Windows, which sends console programs no
// SIGTERM, Ctrl+C, Ctrl+Break, closing the console and the end of input end it.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "common/report_escaped.hpp"
#include "local_proxy/proxy_server.hpp"

int main(int argc, char** argv) {
  ProxyServerOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--cut-on-switch") {
      options.cutOnSwitch = true;
    } else if (std::string_view(argv[i]) == "--no-reuse") {
      options.reuseConnections = false;
    } else if (std::string_view(argv[i]) == "--ca-file" && i + 1 < argc) {
      options.extraCaFile = argv[++i];
    } else {
      std::cerr << "usage: local-proxy [--cut-on-switch] [--no-reuse] [--ca-file FILE]\n";
      return 2;
    }
  }

#ifdef _WIN32
  static std::promise<void> stop;
  SetConsoleCtrlHandler(
      [](DWORD) -> BOOL {
        static std::once_flag once;
        std::call_once(once, [] { stop.set_value(); });
        return TRUE;
      },
      TRUE);
#else
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif

  auto server = NewLocalProxyServer(options);
  if (!server) {
    std::cerr << "local-proxy: " << server.error().detail << "\n";
    return 1;
  }
  LocalProxyServer& proxy = **server;
  std::cout << proxy.Addr() << std::endl;

  std::thread([&proxy] {
    runReportingEscapes("upstream reader", [&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        proxy.SetUpstream(line);
        std::cout << proxy.GetUpstream() << std::endl;
      }
    });
#ifdef _WIN32
    std::cout.flush();
    std::_Exit(0);
#endif
  }).detach();

#ifdef _WIN32
  stop.get_future().wait();
#else
  int signal = 0;
  sigwait(&stopSignals, &signal);
#endif
  std::cout.flush();
  // Tunnels and the reader thread need no orderly end; the process takes them along.
  std::_Exit(0);
}

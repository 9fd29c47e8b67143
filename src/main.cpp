#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "app/embedded_page.hpp"
#include "app/main_window.hpp"

int main() {
  App app;
  auto ran = platform::runWindow(mainWindowOptions(app, embeddedIndexHtml()));
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().detail.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Page calls, tunnels and forwarded requests still running end with the process; App is not
  // torn down underneath them.
  std::quick_exit(0);
}

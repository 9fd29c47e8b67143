/*
 * Builds the main window's options. The start-up and shut-down hooks hold `app` by reference, so
 * `app` must outlive the window, and its bound methods are read once, here.
 */
#include "app/main_window.hpp"

#include "platform/paths.hpp"

platform::WindowOptions mainWindowOptions(App& app, std::string_view page) {
  platform::WindowOptions options;
  options.title = "Corvane (독립 Corvane)";
  options.width = 980;
  options.height = 720;
  options.background = {15, 23, 42, 1};
  options.page = std::string(page);
  options.onStartup = [&app](platform::WindowHandle* context) { app.startup(context); };
  options.onShutdown = [&app](platform::WindowHandle* context) { app.shutdown(context); };
  options.methods = pageMethods(app.boundMethods());
  options.dataDir = platform::webDataDir();
  return options;
}

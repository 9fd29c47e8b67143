#pragma once
// The desktop window with the embedded page (GTK + WebKitGTK on Linux).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace platform {

// The shell's handle on its running window. Safe to use from any thread: each request is carried
// to the window's thread. Once the window is gone, requests are dropped.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  // Runs `body` as the body of an async function in the page's main frame; `done` receives the
  // JSON text of its (awaited) return value, or the text of what it threw. `done` runs on the
  // window's thread and is never called if the window closes first.
  virtual void evaluate(std::string body, std::function<void(Result<std::string>)> done) = 0;
  // Closes the window as its close button does; the shell's run then ends.
  virtual void close() = 0;
};

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// What the page can call: window.corvane.App.<name>(...args) for each of `names`. `call` answers
// one call: the method's name and the JSON text of its arguments (an array) in, the JSON text of
// the result out, or an error whose text rejects the page's Promise.
struct PageMethods {
  std::vector<std::string> names;
  std::function<Result<std::string>(std::string_view method, std::string_view argsJson)> call;
};

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  Rgba background;
  // The document served at the root of the page's origin (and as "index.html").
  std::string page;
  // Runs on a thread of its own while the window opens; the run joins it before `onShutdown`.
  std::function<void(WindowHandle*)> onStartup;
  // Runs on the window's thread after the message loop has ended.
  std::function<void(WindowHandle*)> onShutdown;
  // Callable from the page, each call on a thread of its own. Whatever `methods.call` uses must
  // outlive calls still running when the run returns.
  PageMethods methods;
  // Where the web view keeps local storage and its other website data between runs.
  std::filesystem::path dataDir;
  // Runs on the window's thread when the page has first finished loading (for drivers and
  // tests); the handle may be kept and used from any thread.
  std::function<void(std::shared_ptr<WindowHandle>)> onPageLoaded;
};

// Opens the window and runs its message loop until the window is closed. Fails without opening
// anything when there is no display to open it on.
Result<void> runWindow(WindowOptions options);

// The origin the page is served from; only documents of this origin may call the methods.
inline constexpr const char* kPageOrigin = "corvane://app";

}  // namespace platform

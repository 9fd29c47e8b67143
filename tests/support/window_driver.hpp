#pragma once
// Drives a real window from a worker thread: the window's loop runs on the calling thread, and
// once the page has loaded, `steps` runs on a worker with blocking helpers; the window is then
// closed and the run returns.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/window_shell.hpp"

namespace testing_support {

class PageDriver {
 public:
  explicit PageDriver(std::shared_ptr<platform::WindowHandle> handle) : handle_(std::move(handle)) {}

  // Runs `body` (an async function body) in the page and returns its JSON result, or the error.
  Result<nlohmann::json> eval(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    handle_->evaluate(body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(timeout) != std::future_status::ready) return fail(std::make_error_code(std::errc::timed_out), "timed out: " + body);
    auto text = future.get();
    if (!text) return std::unexpected(text.error());
    return nlohmann::json::parse(*text);
  }

  // Polls a JavaScript expression until it is truthy; false when it never was within `timeout`.
  bool waitFor(const std::string& expression, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = eval("return !!(" + expression + ");");
      if (r && *r == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  platform::WindowHandle& handle() { return *handle_; }

 private:
  std::shared_ptr<platform::WindowHandle> handle_;
};

template <class Steps>
Result<void> runDriven(platform::WindowOptions options, Steps steps) {
  std::thread worker;
  options.onPageLoaded = [&](std::shared_ptr<platform::WindowHandle> handle) {
    worker = std::thread([handle, &steps] {
      PageDriver driver(handle);
      steps(driver);
      handle->close();
    });
  };
  auto ran = platform::runWindow(std::move(options));
  if (worker.joinable()) worker.join();
  return ran;
}

}  // namespace testing_support

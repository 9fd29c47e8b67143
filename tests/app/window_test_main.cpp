#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/embedded_page.hpp"
#include "fake_server.hpp"
#include "app/main_window.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "window_driver.hpp"
#include "x11_window.hpp"

using namespace testing_support;
using json = nlohmann::json;

namespace {

const std::string kTitle = "Corvane (독립 Corvane)";

std::filesystem::path programPath() { return platform::executablePath().value().parent_path().parent_path() / "corvane"; }

// Ports on 127.0.0.1 on which process `pid` listens, from its socket descriptors.
std::vector<uint16_t> loopbackListenPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && inodes.count(inode)) {
      ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
    }
  }
  return ports;
}

size_t countColour(const std::vector<uint32_t>& pixels, uint32_t rgb) {
  return static_cast<size_t>(std::count(pixels.begin(), pixels.end(), rgb));
}

}  // namespace

// The program's own window options and page, run in this process so the page can be inspected:
// the start sequence fills in the real backend's status, the page's text cannot be selected with
// the mouse while its fields take typing, and shut-down closes the proxy's listener.
TEST(MainWindow, PageShowsTheBackendsStatusAndTakesInput) {
  TempDir dir;
  Settings settings;  // the start sequence's update check stays on this machine
  settings.updateBaseUrl = "https://127.0.0.1:" + std::to_string(unusedLoopbackPort());
  App app(settings);
  auto options = mainWindowOptions(app, embeddedIndexHtml());
  options.dataDir = dir.path();
  json texts, selection, typed;
  std::optional<X11Window> window;
  auto ran = runDriven(std::move(options), [&](PageDriver& page) {
    EXPECT_TRUE(page.waitFor("document.getElementById('statusBadge').textContent === 'Direct (프록시 미사용)'"));
    texts = page.eval(R"(return [document.title, document.getElementById('statusBadge').className,
                                 document.getElementById('localAddrText').textContent];)")
                .value_or(nullptr);

    window = findWindowOf(getpid(), std::chrono::seconds(10));
    if (!window) return;
    auto box = page.eval(R"(const r = (id) => { const b = document.getElementById(id).getBoundingClientRect();
                                                return [Math.round(b.left), Math.round(b.top), Math.round(b.right), Math.round(b.bottom)]; };
                            return { title: r('localAddrText'), field: r('urlInput') };)")
                   .value_or(json::object());
    if (!box.contains("title")) return;
    const auto& t = box["title"];
    dragPointer(*window, t[0].get<int>() + 1, (t[1].get<int>() + t[3].get<int>()) / 2, t[2].get<int>() - 1,
                (t[1].get<int>() + t[3].get<int>()) / 2);
    selection = page.eval("return window.getSelection().toString();").value_or(nullptr);
    const auto& f = box["field"];
    clickAt(*window, (f[0].get<int>() + f[2].get<int>()) / 2, (f[1].get<int>() + f[3].get<int>()) / 2);
    typeText("abc123", /*selectAllFirst=*/true);
    page.waitFor("document.getElementById('urlInput').value === 'abc123'", std::chrono::seconds(5));
    typed = page.eval("return document.getElementById('urlInput').value;").value_or(nullptr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().detail;
  const std::string addr = app.GetBrowserProxyStatus().LocalAddr;
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_EQ(texts, json({"Corvane", "badge", "브라우저 전용 로컬 프록시: " + addr}));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, kTitle);
  EXPECT_EQ(selection, "");
  EXPECT_EQ(typed, "abc123");
  EXPECT_FALSE(canConnect(static_cast<uint16_t>(std::stoi(addr.substr(10)))));  // shut-down closed it
}

// The shipped executable as a user starts it: its window appears with the title and size, shows
// the page's colour from its first frame until the page paints, keeps the page's storage private,
// its local proxy listens, and a close request from the window system ends the process with
// status 0.
TEST(MainProgram, OpensItsWindowAndExitsCleanlyOnClose) {
  TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  // Left open by an earlier version: tightened.
  std::filesystem::create_directory(home / "corvane");
  std::filesystem::permissions(home / "corvane", std::filesystem::perms(0755));
  auto started = platform::Process::start(programPath().string(), {});
  ASSERT_TRUE(started.has_value()) << started.error().detail;
  auto process = *started;

  auto window = findWindowOf(process->pid(), std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, kTitle);
  EXPECT_EQ(window->width, 980);
  EXPECT_EQ(window->height, 720);

  // The page has painted once its cards (#1e293b) and the launch button (#059669) show. Until
  // then every frame is the page's background, never black.
  bool painted = false;
  size_t framesWithBlack = 0;
  for (int i = 0; i < 600 && !painted; ++i) {
    auto pixels = capturePixels(*window);
    painted = countColour(pixels, 0x1e293b) > 50000 && countColour(pixels, 0x059669) > 1000;
    if (countColour(pixels, 0x000000) > pixels.size() / 100) ++framesWithBlack;
    if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(painted);
  EXPECT_EQ(framesWithBlack, 0u);
  auto storage = std::filesystem::status(home / "corvane").permissions() & std::filesystem::perms::all;
  EXPECT_EQ(static_cast<unsigned>(storage), 0700u);

  auto ports = loopbackListenPorts(process->pid());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(canConnect(ports[0]));

  ASSERT_TRUE(requestClose(*window));
  ASSERT_TRUE(process->waitExited(std::chrono::seconds(30)));
  auto status = process->waitStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(canConnect(ports[0]));
}

TEST(MainProgram, WithoutADisplayPrintsOneErrorLineAndExitsZero) {
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + programPath().string() + "' 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(output, "Error: cannot open display: DISPLAY is not set\n");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The local-proxy developer tool as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fake_server.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The tool, with its standard input and output on pipes.
class LocalProxyTool {
 public:
  // The tool is in tools/ beside the folder that holds this test binary. The file actions make the
  // read end of `in` the tool's stdin and the write end of `out` its stdout, and close the
  // parent's ends in the child. The parent then closes the child's ends, so closing stdin_ gives
  // the tool end of file.
  LocalProxyTool() {
    std::string program = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" /
                           "local-proxy")
                              .string();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {program.data(), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  // Closes input first; a tool that stopWith did not reap is killed and awaited.
  ~LocalProxyTool() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(stdout_);
  }

  // End of output returns a marker text, so the comparison that follows fails with a readable
  // value.
  std::string readLine() {
    char line[4096];
    if (!std::fgets(line, sizeof line, stdout_)) return "<end of output>";
    std::string text(line);
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  void writeLine(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status after `signal`, or -1 when the tool did not end within 10 s.
  int stopWith(int signal) {
    ::kill(pid_, signal);
    // 1000 polls of 10 ms give the 10 s limit. A tool killed by a signal reports 128 + its number:
    // SIGTERM 15 gives 143.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  std::optional<int> status_;
};

}  // namespace

TEST(LocalProxyTool, PrintsAddressSetsUpstreamPerLineAndServesUntilSignalled) {
  for (int signal : {SIGTERM, SIGINT}) {
    FakeTcpServer echo(echoHandler());
    LocalProxyTool tool;
    std::string addr = tool.readLine();
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;

    const std::pair<std::string, std::string> lines[] = {
        {" 10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"https://u:p@10.0.0.2:443", "https://u:p@10.0.0.2:443"},
        {"", ""},
    };
    for (const auto& [line, stored] : lines) {
      tool.writeLine(line);
      EXPECT_EQ(tool.readLine(), stored) << line;
    }
    // Input ends; serving goes on (direct, after the empty line).
    tool.closeInput();
    ProxyClient client(addr);
    client.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
    // 39 is the byte length of the expected answer, including both CRLFs.
    EXPECT_EQ(client.read(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    client.send("tool");
    EXPECT_EQ(client.read(4), "tool");

    EXPECT_EQ(tool.stopWith(signal), 0) << "signal " << signal;
  }
}

// Stands in for the browser in launch tests. Writes what it was started with to
// $CORVANE_FAKE_BROWSER_DIR/<pid>.json, then waits to be killed. It exits by itself right away when
// its last argument contains "fake-exit", and later once its record is deleted or the process
// that started it is gone, so no test leaves one behind. With CORVANE_FAKE_BROWSER_WRITES set it
// keeps writing into its --user-data-dir, recreating it, as a running browser does.
//
// Asked for --version it prints $CORVANE_FAKE_BROWSER_VERSION (else a Chromium line) and exits. With
// CORVANE_FAKE_BROWSER_HELPERS set it first starts two children and records their PIDs under
// "helpers": a helper of its own (this executable with --type=helper, which runs for two minutes
// unless killed) and a program it opened (/bin/sleep), as a browser does with a download.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

pid_t spawn(const char* program, std::vector<const char*> args) {
  args.insert(args.begin(), program);
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(args.data()), environ) != 0) return 0;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    const char* version = std::getenv("CORVANE_FAKE_BROWSER_VERSION");
    std::printf("%s\n", version ? version : "Chromium 120.0.6099.224 built for tests");
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--type=helper") {
    // Outlives its parent, as a browser's helper caught between two signals would; only a kill
    // ends it early.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  const char* dir = std::getenv("CORVANE_FAKE_BROWSER_DIR");
  if (!dir) return 2;

  nlohmann::json record;
  // Descriptors first, before this program opens any of its own.
  nlohmann::json fds = nlohmann::json::object();
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    fds[std::to_string(fd)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  record["fds"] = fds;
  record["pid"] = ::getpid();
  record["sid"] = ::getsid(0);
  record["cwd"] = std::filesystem::current_path().string();
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["env"] = nlohmann::json::array();
  for (char** e = environ; *e; ++e) record["env"].push_back(*e);
  if (std::getenv("CORVANE_FAKE_BROWSER_HELPERS")) {
    record["helpers"] = {spawn("/proc/self/exe", {"--type=helper"}), spawn("/bin/sleep", {"120"})};
  }

  std::filesystem::path file = std::filesystem::path(dir) / (std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(file.string() + ".tmp");
    out << record.dump();
  }
  std::filesystem::rename(file.string() + ".tmp", file);

  if (argc > 1 && std::string(argv[argc - 1]).find("fake-exit") != std::string::npos) return 0;
  std::filesystem::path profile;
  if (std::getenv("CORVANE_FAKE_BROWSER_WRITES")) {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg.starts_with("--user-data-dir=")) profile = arg.substr(16);
    }
  }
  pid_t parent = ::getppid();
  while (::getppid() == parent && std::filesystem::exists(file)) {
    if (!profile.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(profile, ec);
      std::ofstream(profile / "Cookies") << "state";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

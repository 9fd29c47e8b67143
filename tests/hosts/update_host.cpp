// A small program linked with the installer, run by the update tests as a real process.
//   update_host install BASE_URL CA_FILE KEY_FILE|- URL RESULT_FILE
//       installs the release at URL over its own executable; writes "OK" or the error to
//       RESULT_FILE and waits for the installer to end the process.
//   update_host sleep     stays alive for two minutes (a copy the updater may have to stop).
//   update_host           (as started by the updater) writes "started.txt" in its working
//                         directory: its version, then the working directory.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "update/update_installer.hpp"
#include "update/version_windows.hpp"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written under another name and renamed, so a reader never sees half a file.
void writeResult(const std::string& path, const std::string& text) {
  std::string partial = path + ".part";
  std::ofstream(partial, std::ios::binary) << text;
  std::filesystem::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install" && argc == 7) {
    Settings settings;
    settings.updateBaseUrl = argv[2];
    settings.extraCaFile = argv[3];
    settings.updateSigningKey = std::string(argv[4]) == "-" ? "" : readAll(argv[4]);
    UpdateInstaller installer(settings);
    auto result = installer.apply(argv[5]);
    writeResult(argv[6], result ? *result : "error: " + result.error().detail);
    if (!result) return 1;
    for (;;) ::pause();
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  if (mode.empty()) {
    writeResult("started.txt", getRunningAppVersion() + "\n" + std::filesystem::current_path().string() + "\n");
    return 0;
  }
  return 2;
}

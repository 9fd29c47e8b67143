// The program installs like a desktop program, and its Debian package declares what it needs and
// holds the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "processes.hpp"
#include "temp_dir.hpp"
#include "update/version_windows.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kBuildDir = CORVANE_BUILD_DIR;

// Where the desktop finds each file, below the prefix's root.
const std::vector<std::string> kInstalledFiles = {
    "usr/bin/corvane",
    "usr/share/applications/corvane.desktop",
    "usr/share/icons/hicolor/scalable/apps/corvane.svg",
};

// status stays -1 until stopWith sets it. output gets every line read from the child, with "\n"
// appended to each.
struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

Ran run(const std::vector<std::string>& args) {
  // The shell execs the first argument (its $0) with the remaining ones as "$@", after joining
  // standard error to standard output. Both streams therefore arrive on the single output pipe,
  // and the status is the program's own.
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  command.insert(command.end(), args.begin(), args.end());
  ChildProcess child(command, {.output = true, .errors = false});
  Ran ran;
  while (auto line = child.readLine()) ran.output += *line + "\n";
  ran.status = child.stopWith(0, 120s);
  return ran;
}

// Returns only non-directory entries, as paths relative to root, sorted. The sort lets the result
// be compared directly with kInstalledFiles, which is listed in that sorted order.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "Key: value" or "Key=value" lines as a map.
std::map<std::string, std::string> fields(const std::string& text, char separator) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', at + 1);
    out[line.substr(0, at)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

// Package names of a dependency field, alternatives included, versions left out.
std::vector<std::string> packageNames(const std::string& field) {
  std::vector<std::string> names;
  std::istringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    std::istringstream words(item);
    for (std::string word; words >> word;) {
      if (word != "|" && word[0] != '(' && word.back() != ')') names.push_back(word);
    }
  }
  return names;
}

void checkInstalledTree(const fs::path& root) {
  const fs::path program = root / "usr/bin/corvane", entry = root / "usr/share/applications/corvane.desktop";
  // The program must be executable by others, not just its owner.
  EXPECT_NE(fs::status(program).permissions() & fs::perms::others_exec, fs::perms::none);
  // The program still carries its version, which is where it reads it from.
  EXPECT_EQ(getFileVersionInfo(program.string()), getRunningAppVersion());

  // Validation must both succeed and print nothing, so warnings fail the test too.
  Ran validated = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "");
  auto desktop = fields(readFile(entry), '=');
  EXPECT_EQ(desktop["Type"], "Application");
  EXPECT_EQ(desktop["Name"], "Corvane");
  EXPECT_EQ(desktop["Comment"], "고른 프록시를 거쳐 별도의 브라우저를 실행합니다");
  EXPECT_EQ(desktop["Exec"], "corvane");
  EXPECT_EQ(desktop["Icon"], "corvane");
  EXPECT_EQ(desktop["Categories"], "Network;");
  EXPECT_TRUE(readFile(root / "usr/share/icons/hicolor/scalable/apps/corvane.svg").starts_with("<svg "));
}

}  // namespace

TEST(Package, InstallPutsProgramEntryAndIconWhereTheDesktopLooks) {
  TempDir dir;
  // The prefix is dir/usr, so dir looks like a filesystem root and the paths in kInstalledFiles
  // line up under it.
  Ran installed = run({CMAKE_COMMAND, "--install", kBuildDir.string(), "--prefix", (dir / "usr").string()});
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(filesUnder(dir.path()), kInstalledFiles);
  checkInstalledTree(dir.path());
}

TEST(Package, DebDeclaresItsDependenciesAndHoldsTheInstalledFiles) {
  TempDir dir;
  Ran packed = run({CPACK_COMMAND, "-G", "DEB", "-B", (dir / "out").string(), "--config",
                    (kBuildDir / "CPackConfig.cmake").string()});
  ASSERT_EQ(packed.status, 0) << packed.output;
  std::vector<fs::path> debs;
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  }
  // Exactly one .deb must come out of the fresh output directory.
  ASSERT_EQ(debs.size(), 1u) << packed.output;

  Ran control = run({"dpkg-deb", "--field", debs[0].string()});
  ASSERT_EQ(control.status, 0) << control.output;
  // dpkg-deb --field prints the control fields as "Key: value" lines.
  auto field = fields(control.output, ':');
  Ran architecture = run({"dpkg", "--print-architecture"});
  EXPECT_EQ(field["Package"], "corvane");
  EXPECT_EQ(field["Version"], getRunningAppVersion());
  // The field has no newline, while run's output ends with one, hence the added "\n".
  EXPECT_EQ(field["Architecture"] + "\n", architecture.output);
  EXPECT_EQ(field["Section"], "net");
  auto depends = packageNames(field["Depends"]);
  for (const char* needed : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "fonts-nanum", "fonts-noto-color-emoji"}) {
    EXPECT_NE(std::find(depends.begin(), depends.end(), needed), depends.end()) << needed << " in " << field["Depends"];
  }
  auto recommends = packageNames(field["Recommends"]);
  EXPECT_NE(std::find(recommends.begin(), recommends.end(), "chromium"), recommends.end()) << field["Recommends"];

  // The extracted package tree must hold exactly the installed files and pass the same checks as a
  // direct install.
  Ran extracted = run({"dpkg-deb", "--extract", debs[0].string(), (dir / "root").string()});
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  EXPECT_EQ(filesUnder(dir / "root"), kInstalledFiles);
  checkInstalledTree(dir / "root");
}

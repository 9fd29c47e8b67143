// Failures of the POSIX layer carry the system's error code and say which call failed on what.
#include <gtest/gtest.h>

#include <functional>

#include "platform/file_io.hpp"
#include "platform/fresh_file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

// Each case runs one failing call and compares both the std::errc code and the whole detail text:
// the failed call's name, the path, then the system's message for the code.
TEST(SystemErrors, CodeAndCallInEveryFailure) {
  TempDir dir;
  // Only file and tree are created, so paths below missing fail with no_such_file_or_directory and
  // paths below file fail with not_a_directory.
  const fs::path missing = dir / "missing", file = dir / "file", tree = dir / "tree";
  writeFile(file, "x");
  fs::create_directories(tree / "inside");
  // Gives the result's Error, or a default Error when the call unexpectedly succeeds, so a success
  // shows up as a mismatch instead of reading error() from a success.
  auto errorOf = [](auto result) { return result ? Error{} : result.error(); };
  struct Case {
    const char* name;
    // std::function lets lambdas that capture the paths by reference sit in one array of cases.
    std::function<Error()> run;
    std::errc code;
    std::string detail;
  } cases[] = {
      {"read a missing file", [&] { return errorOf(platform::readWholeFile(missing)); },
       std::errc::no_such_file_or_directory, "open " + missing.string() + ": No such file or directory"},
      {"read a directory", [&] { return errorOf(platform::readWholeFile(tree)); }, std::errc::is_a_directory,
       "read " + tree.string() + ": Is a directory"},
      {"replace in a missing directory", [&] { return errorOf(platform::replaceFile(missing / "f", "x", 0600)); },
       std::errc::no_such_file_or_directory,
       "create temporary file for " + (missing / "f").string() + ": No such file or directory"},
      {"fresh file in a missing directory", [&] { return errorOf(platform::writeFreshFile(missing / "f", "x", 0600)); },
       std::errc::no_such_file_or_directory, "open " + (missing / "f").string() + ": No such file or directory"},
      {"fresh file over a directory", [&] { return errorOf(platform::writeFreshFile(tree, "x", 0600)); },
       std::errc::is_a_directory, "remove " + tree.string() + ": Is a directory"},
      {"directories below a file", [&] { return errorOf(platform::makeDirectories(file / "sub", fs::perms::owner_all)); },
       std::errc::not_a_directory, "mkdir " + (file / "sub").string() + ": Not a directory"},
      {"own directory that is a file", [&] { return errorOf(platform::checkOwnDirectory(file)); },
       std::errc::not_a_directory, file.string() + " is not a directory"},
      {"start a missing program", [&] { return errorOf(platform::Process::start(missing.string(), {})); },
       std::errc::no_such_file_or_directory, "start " + missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Error error = c.run();
    // The message for the actual code is printed beside the case name, so a wrong code reads as
    // text and not only as a number.
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.code.message();
    EXPECT_EQ(error.detail, c.detail) << c.name;
  }
}

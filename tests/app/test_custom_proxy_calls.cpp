// The page's calls on the custom list, answered by the App.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "catalogue/proxy_sources.hpp"
#include "data_files.hpp"
#include "temp_dir.hpp"

using testing_support::fileVersion;
using testing_support::ScopedCwd;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

class DataFiles : public testing_support::DataFiles {
 protected:
  // The App's own data folder, so no file of this machine's user takes part.
  DataFiles() { ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1); }
};

// A call as the page makes it: the answer's JSON text, or the text the call is rejected with.
Result<std::string> pageCall(App& app, std::string_view method, const std::string& entry) {
  return dispatchCall(app.boundMethods(), method, nlohmann::json::array({entry}).dump());
}

constexpr std::string_view kNotSaved = "커스텀 프록시를 저장하지 못했습니다: ";

}  // namespace

TEST_F(DataFiles, AddCustomProxyStoresOnlyProxyEntries) {
  App app(Settings{});
  const std::string refused[] = {
      "   ",       "http://",       "my proxy 127.0.0.1", "1.2.3.4", "1.2.3.4:",
      "1.2.3.4:0", "1.2.3.4:65536", "bad host:80",        "h:80:u",  "ftp://1.2.3.4:21", "socks5://1.2.3.4"};
  for (const auto& entry : refused) EXPECT_EQ(pageCall(app, "AddCustomProxy", entry), "false") << entry;
  EXPECT_FALSE(fs::exists(kCustomProxiesFile));

  const std::string stored[] = {" http://1.2.3.4:8080 ",       "1.2.3.4:8080",          "192.0.2.4:8080:alice:s3cret",
                                "alice:s3cret@192.0.2.4:8080", "https://u:p@5.6.7.8:1", "[::1]:3128",
                                "SOCKS5://5.6.7.8:1080:u:p",   "socks5://u:p@5.6.7.8:1080", "socks4a://9.9.9.9:1080"};
  for (const auto& entry : stored) EXPECT_EQ(pageCall(app, "AddCustomProxy", entry), "true") << entry;
  // Each kind but HTTP keeps its scheme.
  EXPECT_EQ(loadCustomProxies(folders),
            (Entries{"1.2.3.4:8080", "alice:s3cret@192.0.2.4:8080", "https://u:p@5.6.7.8:1", "[::1]:3128",
                     "socks5://u:p@5.6.7.8:1080", "socks4a://9.9.9.9:1080"}));
}

TEST_F(DataFiles, AddAndRemoveAreRejectedWithTheReasonWhenTheFileCannotBeWritten) {
  App app(Settings{});
  put("cwd", kCustomProxiesFile, "not json");
  for (std::string_view method : {"AddCustomProxy", "RemoveCustomProxy"}) {
    auto answer = pageCall(app, method, "9.9.9.9:1");
    ASSERT_FALSE(answer) << method;
    EXPECT_TRUE(answer.error().detail.starts_with(kNotSaved)) << answer.error().detail;
    EXPECT_GT(answer.error().detail.size(), kNotSaved.size());
    EXPECT_EQ(customFile(), "not json");
  }
  // An entry that is no proxy entry is refused before any writing is tried.
  EXPECT_EQ(pageCall(app, "AddCustomProxy", "not an entry"), "false");
}

TEST(CustomProxies, RejectedWhenTheWorkingDirectoryIsGone) {
  TempDir root;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  fs::create_directory(root / "gone");
  ScopedCwd cwd(root / "gone");
  fs::remove(root / "gone");
  App app(Settings{});
  for (std::string_view method : {"AddCustomProxy", "RemoveCustomProxy"}) {
    auto answer = pageCall(app, method, "1.2.3.4:8080");
    ASSERT_FALSE(answer) << method;
    EXPECT_TRUE(answer.error().detail.starts_with(kNotSaved)) << answer.error().detail;
  }
}

TEST_F(DataFiles, RemoveTakesEveryFormOfTheEntryOut) {
  App app(Settings{});
  put("cwd", kCustomProxiesFile, R"(["http://1.2.3.4:8080", "u:p@5.6.7.8:1", "9.9.9.9:1", "5.6.7.8:1:u:p"])");
  EXPECT_EQ(pageCall(app, "RemoveCustomProxy", "u:p@5.6.7.8:1"), "true");
  EXPECT_EQ(loadCustomProxies(folders), (Entries{"http://1.2.3.4:8080", "9.9.9.9:1"}));
  EXPECT_EQ(pageCall(app, "RemoveCustomProxy", " 1.2.3.4:8080"), "true");
  EXPECT_EQ(customFile(), "[\n  \"9.9.9.9:1\"\n]");
  // Not there: nothing is written.
  auto before = fileVersion(kCustomProxiesFile);
  EXPECT_EQ(pageCall(app, "RemoveCustomProxy", "7.7.7.7:1"), "true");
  EXPECT_EQ(fileVersion(kCustomProxiesFile), before);
}


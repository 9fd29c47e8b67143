#include "catalogue/proxy_sources.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/json_codec.hpp"
#include "data_files.hpp"
#include "fake_server.hpp"
#include "platform/paths.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

}  // namespace

TEST_F(DataFiles, CandidatesAreWorkingDirectoryThenExecutableThenDataFolder) {
  struct Case {
    std::vector<const char*> holders;
    std::string expected;  // the holder whose content is read; empty: not found
  } cases[] = {
      {{"cwd", "exe", "data"}, "cwd"},
      {{"exe", "data"}, "exe"},
      {{"data"}, "data"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    for (const char* dir : {"cwd", "exe", "data"}) fs::remove(root / dir / "f.json");
    for (const char* dir : c.holders) put(dir, "f.json", dir);
    auto content = readDataFile("f.json", folders);
    if (c.expected.empty()) {
      EXPECT_FALSE(content);
    } else {
      ASSERT_TRUE(content) << c.expected;
      EXPECT_EQ(*content, c.expected);
    }
  }
  // A directory of that name is a read error: the next candidate is used.
  fs::create_directory(root / "cwd" / "d.json");
  put("data", "d.json", "data");
  EXPECT_EQ(readDataFile("d.json", folders).value_or(""), "data");
  // Without a known executable path the second candidate is left out.
  EXPECT_EQ(dataFileCandidates("x", {std::nullopt, "/cfg/../cfg2"}), (std::vector<fs::path>{"x", "/cfg2/x"}));
}

TEST(DataFileFoldersSystem, AreTheExecutablesFolderAndThePlatformFolder) {
  auto folders = DataFileFolders::system();
  ASSERT_TRUE(folders.executableDir);
  EXPECT_EQ(*folders.executableDir, platform::executablePath()->parent_path());
  EXPECT_EQ(folders.dataFolder, platform::dataFileFolder());
}

TEST_F(DataFiles, CustomEntriesAreTakenAsTheyStand) {
  struct Case {
    std::string content;
    Entries expected;
  } cases[] = {
      {R"([" http://1.2.3.4:80", "1.2.3.4:80", "1.2.3.4:80"])", {" http://1.2.3.4:80", "1.2.3.4:80", "1.2.3.4:80"}},
      {R"(["a:1", 5, null, {"x":1}, "b:2"])", {"a:1", "b:2"}},  // what decoded
      {"\xEF\xBB\xBF[\"a:1\"]", {}},                            // byte-order mark
      {R"({"a": "b:1"})", {}},
      {R"(["a:1",)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    put("cwd", kCustomProxiesFile, c.content);
    EXPECT_EQ(loadCustomProxies(folders), c.expected) << c.content;
  }
  fs::remove(root / "cwd" / std::string(kCustomProxiesFile));
  EXPECT_EQ(loadCustomProxies(folders), Entries{});
}

TEST_F(DataFiles, SaveWritesTheExactForm) {
  ASSERT_TRUE(saveCustomProxy("1.2.3.4:8080", folders));
  EXPECT_EQ(customFile(), "[\n  \"1.2.3.4:8080\"\n]");
  ASSERT_TRUE(saveCustomProxy("u\"<>&\\\u2028\u2029\t서울:p@5.6.7.8:1", folders));
  EXPECT_EQ(customFile(),
            "[\n  \"1.2.3.4:8080\",\n  \"u\\\"\\u003c\\u003e\\u0026\\\\\\u2028\\u2029\\t서울:p@5.6.7.8:1\"\n]");
  EXPECT_EQ(loadCustomProxies(folders), (Entries{"1.2.3.4:8080", "u\"<>&\\\u2028\u2029\t서울:p@5.6.7.8:1"}));

  // Nothing but the file and its (empty) lock file is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "cwd")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"custom_proxies.json", "custom_proxies.json.lock"}));

  // An entry already there, byte for byte, writes nothing; one that differs only by a prefix is new.
  auto before = fileVersion(kCustomProxiesFile);
  ASSERT_TRUE(saveCustomProxy("1.2.3.4:8080", folders));
  EXPECT_EQ(fileVersion(kCustomProxiesFile), before);
  put("cwd", kCustomProxiesFile, R"(["http://9.9.9.9:1"])");
  ASSERT_TRUE(saveCustomProxy("9.9.9.9:1", folders));
  EXPECT_EQ(customFile(), "[\n  \"http://9.9.9.9:1\",\n  \"9.9.9.9:1\"\n]");
}

TEST_F(DataFiles, SavedFileIsReadableByItsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits: the file takes the access of its folder";
#else
  ASSERT_TRUE(saveCustomProxy("1.2.3.4:8080", folders));
  EXPECT_EQ(fs::status(kCustomProxiesFile).permissions() & fs::perms::all, fs::perms(0600));
#endif
}

TEST_F(DataFiles, SaveStartsFromTheFileFoundElsewhereAndLeavesItAlone) {
  put("exe", kCustomProxiesFile, R"(["old:1"])");
  ASSERT_TRUE(saveCustomProxy("new:2", folders));
  EXPECT_EQ(customFile(), "[\n  \"old:1\",\n  \"new:2\"\n]");
  EXPECT_EQ(readFile(root / "exe" / std::string(kCustomProxiesFile)), R"(["old:1"])");
}

TEST_F(DataFiles, SaveLeavesAnUndecodableWorkingFileAlone) {
  const std::string contents[] = {R"(["a:1", 5])", R"(["a:1")", "\xEF\xBB\xBF[]", R"({"a":"b"})"};
  for (const auto& content : contents) {
    put("cwd", kCustomProxiesFile, content);
    EXPECT_FALSE(saveCustomProxy("new:2", folders)) << content;
    EXPECT_EQ(customFile(), content);
  }
  // A directory in the file's place is not replaced either.
  fs::remove(root / "cwd" / std::string(kCustomProxiesFile));
  fs::create_directory(root / "cwd" / std::string(kCustomProxiesFile));
  EXPECT_FALSE(saveCustomProxy("new:2", folders));
  EXPECT_TRUE(fs::is_directory(root / "cwd" / std::string(kCustomProxiesFile)));
}

TEST_F(DataFiles, OverlappingSavesLoseNothingAndReadersSeeWholeFiles) {
  constexpr int kThreads = 6, kEach = 20;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
#ifdef _WIN32
      // Windows replaces no file that a reader has open, and a save retries meanwhile: a reader
      // that never lets go, as no reader of the program does, would starve every save.
      std::this_thread::sleep_for(1ms);
#endif
      auto content = readDataFile(kCustomProxiesFile, folders);
      if (!content) continue;
      ++reads;
      auto document = parseJsonDocument(*content);
      if (!document || !document->is_array()) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved = saveCustomProxy(std::to_string(t) + ":" + std::to_string(i), folders);
        EXPECT_TRUE(saved) << saved.error().detail;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  Entries saved = loadCustomProxies(folders);
  EXPECT_EQ(saved.size(), size_t{kThreads * kEach});
  EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()).size(), saved.size());
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
}

TEST_F(DataFiles, SavesFromSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 4, kEach = 25;
  std::vector<std::unique_ptr<ChildProcess>> savers;
  for (int p = 0; p < kProcesses; ++p) {
    savers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(CORVANE_TEST_HOSTS_DIR) + "/custom_file_host", "p" + std::to_string(p),
                                 std::to_string(kEach)},
        ChildStreams{.output = false}));
  }
  for (auto& saver : savers) EXPECT_EQ(saver->stopWith(0, 60s), 0);
  Entries saved = loadCustomProxies(folders);
  EXPECT_EQ(saved.size(), size_t{kProcesses * kEach});
  EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()).size(), saved.size());
}

TEST_F(DataFiles, ASaveClearsTheTemporaryFilesOfKilledSaves) {
  // What a save killed between writing and renaming leaves: credentials in a hidden file.
  put("cwd", ".custom_proxies.json.a1B2c3", R"(["u:secret@1.2.3.4:80"])");
  put("cwd", ".custom_proxies.json.keep", "not one of ours");
  put("cwd", ".other.json.a1B2c3", "not one of ours");
  ASSERT_TRUE(saveCustomProxy("5.6.7.8:1", folders));
  EXPECT_FALSE(fs::exists(root / "cwd" / ".custom_proxies.json.a1B2c3"));
  EXPECT_TRUE(fs::exists(root / "cwd" / ".custom_proxies.json.keep"));
  EXPECT_TRUE(fs::exists(root / "cwd" / ".other.json.a1B2c3"));
  EXPECT_EQ(customFile(), "[\n  \"5.6.7.8:1\"\n]");
}

TEST_F(DataFiles, RemoveFromAListElsewhereWritesTheWorkingDirectorysWithoutIt) {
  put("exe", kCustomProxiesFile, R"(["a:1", "b:2"])");
  ASSERT_TRUE(removeCustomProxy("a:1", folders));
  EXPECT_EQ(loadCustomProxies(folders), Entries{"b:2"});
  EXPECT_EQ(readFile(root / "exe" / std::string(kCustomProxiesFile)), R"(["a:1", "b:2"])");
}

TEST_F(DataFiles, WebshareEntriesAreNormalisedAndDistinctAcrossBothFiles) {
  put("cwd", kWebsharePoolFile,
      R"(["1.2.3.4:8080", "http://1.2.3.4:8080", " 1.2.3.4:8080 ", null, "u:p@5.6.7.8:1", "", "5.6.7.8:1:u:p"])");
  put("cwd", kAccountsFile,
      R"([{"PROXY": "https://5.6.7.8:9", "email": "x", "n": 3}, {"proxy": "u:p@5.6.7.8:1"}, {"Proxy": null}, {},
          null, {"proxy": "a:1", "pRoXy": "b:2"}])");
  EXPECT_EQ(loadWebshareProxies(folders), (Entries{"1.2.3.4:8080", "u:p@5.6.7.8:1", "https://5.6.7.8:9", "b:2"}));

  struct Case {
    std::string pool, accounts;
    Entries expected;
  } cases[] = {
      {R"(["1.2.3.4:8080", 7])", R"([{"proxy": "a:1"}])", {"a:1"}},  // one number spoils the pool
      {R"(["1.2.3.4:8080"])", R"([{"proxy": 5}, {"proxy": "a:1"}])", {"1.2.3.4:8080"}},
      {R"(["1.2.3.4:8080"])", R"(["a:1"])", {"1.2.3.4:8080"}},
      {"\xEF\xBB\xBF[\"x:1\"]", R"([{"proxy": "a:1"}])", {"a:1"}},
  };
  for (const auto& c : cases) {
    put("cwd", kWebsharePoolFile, c.pool);
    put("cwd", kAccountsFile, c.accounts);
    EXPECT_EQ(loadWebshareProxies(folders), c.expected) << c.pool << " / " << c.accounts;
  }
  fs::remove(root / "cwd" / std::string(kWebsharePoolFile));
  put("data", kAccountsFile, R"([{"proxy": "c:3"}])");
  fs::remove(root / "cwd" / std::string(kAccountsFile));
  EXPECT_EQ(loadWebshareProxies(folders), Entries{"c:3"});
}

namespace {

Settings listSettings(const std::string& a, const std::string& b, const std::string& c) {
  Settings s;
  s.freeListUrls = {a, b, c};
  return s;
}

FakeHttpServer listServer(std::string body, int status = 200) {
  return FakeHttpServer([body, status](const FakeRequest&) { return FakeResponse{.status = status, .body = body}; });
}

}  // namespace

TEST(FreeProxies, LinesWithOneColonInListOrderOnce) {
  auto list1 = listServer(
      "1.1.1.1:80\r\n2.2.2.2:81\r\n1.1.1.1:80\r\n\r\nu:p@3.3.3.3:82\r\nhttp://4.4.4.4:83\r\n"
      "  two words:here \r\nnocolon\r\n5.5.5.5:84");
  auto list3 = listServer("<html>oops</html>\n2.2.2.2:81\n6.6.6.6:85\n", 500);
  std::string unreachable = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/http.txt";
  auto got = fetchFreeProxies(listSettings(list1.url() + "/list1", unreachable, list3.url() + "/http.txt"));
  EXPECT_EQ(got, (Entries{"1.1.1.1:80", "2.2.2.2:81", "two words:here", "5.5.5.5:84", "6.6.6.6:85"}));
  EXPECT_EQ(list1.requests().at(0).target, "/list1");
  EXPECT_EQ(list3.requests().size(), 1u);
}

TEST(FreeProxies, CapStopsReadingAndFurtherRequests) {
  std::string lines;
  for (int i = 0; i < 350; ++i) lines += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":80\n";
  // The body never ends: a reader that went on past the cap would wait for the time limit.
  FakeTcpServer list1([&](tcp::socket& s) {
    readUntil(s, "\r\n\r\n");
    writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + lines);
    readAll(s);
  });
  auto list2 = listServer("7.7.7.7:1\n");
  auto list3 = listServer("8.8.8.8:1\n");
  auto start = std::chrono::steady_clock::now();
  auto got = fetchFreeProxies(listSettings("http://" + list1.addr() + "/", list2.url(), list3.url()));
  ASSERT_EQ(got.size(), kFreeProxyCap);
  EXPECT_EQ(got.front(), "10.0.0.0:80");
  EXPECT_EQ(got.back(), "10.0.1.43:80");  // the 300th line
  EXPECT_EQ(list2.requests().size(), 0u);
  EXPECT_EQ(list3.requests().size(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(FreeProxies, EndlessListsEndAtTheirSizeLimit) {
  // One endless line, and an endless list of lines: neither may hold the scan up or fill memory.
  auto endless = [](std::string line) {
    return [line](tcp::socket& s) {
      readUntil(s, "\r\n\r\n");
      writeAll(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      boost::system::error_code ec;
      while (!ec) boost::asio::write(s, boost::asio::buffer(line), ec);
    };
  };
  FakeTcpServer oneLine(endless(std::string(64 << 10, 'x')));
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "two words\n";
  FakeTcpServer manyLines(endless(lines));
  auto list3 = listServer("7.7.7.7:1\n");
  auto start = std::chrono::steady_clock::now();
  auto got =
      fetchFreeProxies(listSettings("http://" + oneLine.addr() + "/", "http://" + manyLines.addr() + "/", list3.url()));
  EXPECT_EQ(got, Entries{"7.7.7.7:1"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

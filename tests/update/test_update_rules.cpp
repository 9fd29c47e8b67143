// What the update check answers and where a download may come from: rules without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/update_check.hpp"
#include "update/update_installer.hpp"

// ---- Update check ----

TEST(UpdateCheckDecoding, RulesOfTheAnswer) {
  // `full` is what the five-key body must decode to. Its fields are given in the same order the
  // JSON form writes its keys: flag, latest version, version code, download URL, release notes.
  UpdateCheckResponse full{true, "1.2.4", 124, "/dl/Corvane.exe", "notes"};
  struct Case {
    const char* name;
    std::string body;
    std::optional<UpdateCheckResponse> want;  // nothing: the decoding fails
  } cases[] = {
      {"all five keys",
       R"({"has_update":true,"latest_version":"1.2.4","version_code":124,"download_url":"/dl/Corvane.exe","release_notes":"notes"})",
       full},
      {"null", "null", UpdateCheckResponse{}},
      {"unknown keys only", R"({"status":"ok","data":{"x":1}})", UpdateCheckResponse{}},
      {"null members stay zero", R"({"has_update":null,"version_code":null})", UpdateCheckResponse{}},
      {"keys in other letter case", R"({"HAS_UPDATE":true,"Latest_Version":"2"})", UpdateCheckResponse{true, "2"}},
      {"what follows the first value", R"({"has_update":true} trailing {not json)", UpdateCheckResponse{true}},
      {"byte-order mark", "\xEF\xBB\xBF{\"has_update\":true}", UpdateCheckResponse{true}},
      {"stray byte in the notes", "{\"release_notes\":\"a\xFF" "b\",\"latest_version\":\"2\"}",
       UpdateCheckResponse{.LatestVersion = "2", .ReleaseNotes = "a\uFFFD" "b"}},
      {"largest code", R"({"version_code":9223372036854775807})", UpdateCheckResponse{.VersionCode = INT64_MAX}},
      {"negative code", R"({"version_code":-5})", UpdateCheckResponse{.VersionCode = -5}},
      {"empty body", "", std::nullopt},
      {"HTML error page", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
      {"code as text", R"({"version_code":"124"})", std::nullopt},
      {"fractional code", R"({"version_code":1.5})", std::nullopt},
      {"code past 64 bits", R"({"version_code":9223372036854775808})", std::nullopt},
      {"flag as number", R"({"has_update":1})", std::nullopt},
      {"URL as number", R"({"download_url":5})", std::nullopt},
      {"array", "[]", std::nullopt},
      {"cut short", R"({"has_update":tr)", std::nullopt},
  };
  // Each body is decoded on its own. Decoding must succeed exactly when `want` holds a value. A
  // rejection adds its error detail to the message, so an unexpected failure names its cause.
  for (const auto& c : cases) {
    auto got = decodeUpdateCheckResponse(c.body);
    // ASSERT ends the test at the first mismatch, before `*c.want` or `*got` could be read on the
    // side that holds nothing.
    ASSERT_EQ(bool(got), bool(c.want)) << c.name << (got ? "" : ": " + got.error().detail);
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      // Each rejection must explain itself with a non-empty detail, the empty body included.
      EXPECT_FALSE(got.error().detail.empty()) << c.name;
    }
  }
}

// ordered_json keeps insertion order, so the dumped text pins down both the key names and the
// order the conversion writes them in.
TEST(UpdateCheckDecoding, JsonFormHasTheFiveKeysInOrder) {
  EXPECT_EQ(nlohmann::ordered_json(UpdateCheckResponse{true, "1.2.4", 7, "https://x/y", "n"}).dump(),
            R"({"has_update":true,"latest_version":"1.2.4","version_code":7,"download_url":"https://x/y","release_notes":"n"})");
  // A default response still writes all five keys, with false, empty strings and zero, instead of
  // leaving any out.
  EXPECT_EQ(nlohmann::ordered_json(UpdateCheckResponse{}).dump(),
            R"({"has_update":false,"latest_version":"","version_code":0,"download_url":"","release_notes":""})");
}

// ---- Installer ----

TEST(ResolveDownloadUrl, SchemesAndPaths) {
  // The base has no trailing slash, so the results show that no slash is ever inserted: "dl/..."
  // is glued straight onto the host.
  const std::string base = "https://updates.example";
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://cdn.example/Corvane.exe", "https://cdn.example/Corvane.exe"},
      {"/dl/Corvane.exe", "https://updates.example/dl/Corvane.exe"},
      {"dl/Corvane.exe", "https://updates.exampledl/Corvane.exe"},
      {"http://cdn.example/Corvane.exe", std::nullopt},
      {"HTTPS://cdn.example/Corvane.exe", std::nullopt},
      {"ftp://cdn.example/Corvane.exe", std::nullopt},
      {"svn+ssh://x/y", std::nullopt},
      {"://x", "https://updates.example://x"},
      {"1http://x", "https://updates.example1http://x"},
  };
  for (const auto& c : cases) {
    auto got = resolveDownloadUrl(base, c.url);
    ASSERT_EQ(bool(got), bool(c.want)) << c.url;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.url;
    }
  }
}

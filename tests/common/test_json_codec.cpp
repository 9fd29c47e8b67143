/*
 * Checks that decodeTextRecord fills the string members of a struct from a parsed JSON object by
 * key, in any letter case, and refuses documents whose shape or value types do not fit.
 */
#include <gtest/gtest.h>

#include "common/json_codec.hpp"

namespace {

struct Place {
  std::string Query, Country, ISP;
  bool operator==(const Place&) const = default;
};

// The key table that decodeTextRecord uses to match each JSON key to the Place member it fills.
constexpr TextKey<Place> kPlaceKeys[] = {{"query", &Place::Query}, {"country", &Place::Country}, {"isp", &Place::ISP}};

}  // namespace

TEST(JsonRecords, FieldsAreFilledByKeyWhateverTheOrder) {
  struct Case {
    std::string json;
    // Empty where a listed key holds something other than a string or null, or where the document
    // is neither an object nor null.
    std::optional<Place> expected;
  } cases[] = {
      {R"({"isp": "I", "country": "C", "query": "Q"})", Place{"Q", "C", "I"}},
      {R"({"QUERY": "Q", "Isp": "I"})", Place{"Q", "", "I"}},                 // any letter case, missing stays empty
      {R"({"query": "first", "Query": "second"})", Place{"second", "", ""}},  // the last wins
      {R"({"query": null, "country": "C", "other": [1, {"x": 2}]})", Place{"", "C", ""}},  // unasked keys ignored
      {"null", Place{}},
      {R"({"country": 5})", std::nullopt},
      {R"({"isp": ["I"]})", std::nullopt},
      {R"(["Q", "C", "I"])", std::nullopt},
      {R"("Q")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parseJsonDocument(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(decodeTextRecord<Place>(*value, kPlaceKeys), c.expected) << c.json;
  }
}

#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"

// JSON as the data files and outside services speak it: records read by key regardless of
// letter case, and texts written with the HTML-safe escapes the custom file has always used.

// `text` as a JSON string: "<", ">", "&", U+2028 and U+2029 escaped as \u sequences, control
// characters escaped, bytes that are not UTF-8 written as \ufffd.
std::string encodeJsonString(std::string_view text);

// A JSON array of texts: compact ("[\"a\",\"b\"]"), or one element per line indented by two
// spaces with no line break after the closing bracket.
std::string encodeJsonTexts(std::span<const std::string> texts, bool indented);

// The whole text as one JSON document; absent when it is not well-formed or starts with a
// byte-order mark. Bytes that are not UTF-8 inside strings read as U+FFFD.
std::optional<nlohmann::ordered_json> parseJsonDocument(std::string_view text);

// The first JSON value of a response body; whatever follows it is ignored.
std::optional<nlohmann::ordered_json> parseFirstJsonValue(std::string_view body);

// The same, except that a leading byte-order mark is skipped, and a failure carries the parser's
// text.
Result<nlohmann::ordered_json> readFirstJsonValue(std::string_view body);

struct DecodedTexts {
  std::vector<std::string> texts;
  // False when the value was no array or an element was neither a text nor null.
  bool complete = true;
};
// An array of texts. Elements that are not texts are left out.
DecodedTexts decodeTexts(const nlohmann::ordered_json& value);

// One text field of a record type and the JSON key it is read from. Key and field are named
// together, so a record cannot receive a value meant for another field.
template <class Record>
struct TextKey {
  std::string_view key;
  std::string Record::*field;
};

// A record of texts read by key: for each of `keys`, the text under the record's key that equals
// it regardless of letter case (the last such key wins); a field stays empty when the record lacks
// its key or holds null there. Keys not asked for are ignored. Absent when the value is neither an
// object nor null, or a wanted key holds something other than a text.
template <class Record>
std::optional<Record> decodeTextRecord(const nlohmann::ordered_json& value, std::span<const TextKey<Record>> keys) {
  Record record{};
  if (value.is_null()) return record;
  if (!value.is_object()) return std::nullopt;
  for (const auto& [name, element] : value.items()) {
    for (const auto& wanted : keys) {
      if (!equalsIgnoringAsciiCase(name, wanted.key)) continue;
      if (element.is_string()) {
        record.*wanted.field = element.template get<std::string>();
      } else if (!element.is_null()) {
        return std::nullopt;
      }
    }
  }
  return record;
}

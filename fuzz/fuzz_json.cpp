// The JSON decoder on data files and service answers: records by key, lists of texts, and the
// custom file's writer reading back what it wrote.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

struct Record {
  std::string Query, Country, City, ISP;
};
constexpr TextKey<Record> kKeys[] = {
    {"query", &Record::Query}, {"country", &Record::Country}, {"city", &Record::City}, {"isp", &Record::ISP}};

void decode(const nlohmann::ordered_json& value) {
  DecodedTexts texts = decodeTexts(value);
  for (bool indented : {false, true}) {
    auto back = parseJsonDocument(encodeJsonTexts(texts.texts, indented));
    check(back.has_value());
    check(decodeTexts(*back).texts == texts.texts);
  }
  (void)decodeTextRecord<Record>(value, kKeys);
  if (value.is_array()) {
    for (const auto& element : value) (void)decodeTextRecord<Record>(element, kKeys);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (auto document = parseJsonDocument(text)) decode(*document);
  if (auto first = parseFirstJsonValue(text)) decode(*first);
  (void)readFirstJsonValue(text);
  return 0;
}

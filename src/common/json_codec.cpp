/*
 * Converts between text and nlohmann ordered_json. encodeJsonString escapes one string while
 * decoding it code point by code point, and encodeJsonTexts joins such strings into an array. The
 * two first-value readers and parseJsonDocument pass their input through toValidUtf8 before the
 * library parses it. parseFirstJsonValue makes its own byte-order-mark check and then delegates to
 * readFirstJsonValue, dropping the error detail. decodeTexts pulls the strings out of an array
 * value.
 */
#include "common/json_codec.hpp"

#include <sstream>

#include "common/utf8.hpp"

std::string encodeJsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    auto d = utf8::decodeFirst(text);
    if (d.length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    char32_t c = d.codePoint;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Every other code point is copied as its original UTF-8 bytes.
          out.append(text.substr(0, d.length));
        }
    }
    text.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

std::string encodeJsonTexts(std::span<const std::string> texts, bool indented) {
  if (texts.empty()) return "[]";
  std::string out = indented ? "[\n" : "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += indented ? ",\n" : ",";
    if (indented) out += "  ";
    out += encodeJsonString(texts[i]);
  }
  out += indented ? "\n]" : "]";
  return out;
}

std::optional<nlohmann::ordered_json> parseJsonDocument(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
  // With allow_exceptions false, a malformed document comes back as a discarded value instead of
  // an exception.
  auto value = nlohmann::ordered_json::parse(toValidUtf8(text), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::ordered_json> parseFirstJsonValue(std::string_view body) {
  if (body.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
  auto value = readFirstJsonValue(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<nlohmann::ordered_json> readFirstJsonValue(std::string_view body) {
  // The stream reader stops after one value; the library reports its errors by throwing.
  std::istringstream in(toValidUtf8(body));
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(CommonErrc::invalidAnswer, e.what());
  }
  return value;
}

DecodedTexts decodeTexts(const nlohmann::ordered_json& value) {
  DecodedTexts out;
  // Null reads as an empty list that still counts as complete.
  if (value.is_null()) return out;
  if (!value.is_array()) {
    out.complete = false;
    return out;
  }
  for (const auto& element : value) {
    if (element.is_string()) {
      out.texts.push_back(element.get<std::string>());
    } else if (!element.is_null()) {
      // A stray element only clears complete; the loop goes on and keeps the later strings.
      out.complete = false;
    }
  }
  return out;
}

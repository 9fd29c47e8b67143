#pragma once
// HTTP/1.x messages as the proxy relays them: the head is parsed once into a compact record and
// written out again as text; body bytes are only delimited, never copied out, so they travel on
// exactly as they arrived (framing included).
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

namespace http = boost::beast::http;

template <bool isRequest>
class HeadParser : public http::basic_parser<isRequest> {
 public:
  struct Field {
    http::field name;
    std::string_view nameString;
    std::string_view value;
  };

  HeadParser() {
    text_.reserve(512);
    fields_.reserve(16);
  }

  // Valid once the head is done.
  http::verb method() const { return method_; }
  std::string_view methodString() const { return view(methodString_); }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }
  unsigned status() const { return status_; }
  std::string_view reason() const { return view(reason_); }
  size_t fieldCount() const { return fields_.size(); }
  Field fieldAt(size_t i) const { return {fields_[i].name, view(fields_[i].nameString), view(fields_[i].value)}; }
  // While set, body bytes (the data of chunks, without their framing) are appended to `sink`.
  void collectBody(std::string* sink) { sink_ = sink; }
  // The first value of `name`, or empty.
  std::string_view field(http::field name) const {
    for (const auto& f : fields_) {
      if (f.name == name) return view(f.value);
    }
    return {};
  }

 private:
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  struct StoredField {
    http::field name;
    Span nameString;
    Span value;
  };

  // One growing text holds every string of the head; spans stay valid when it reallocates.
  Span keep(std::string_view s) {
    Span span{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(s.size())};
    text_.append(s);
    return span;
  }
  std::string_view view(Span s) const { return std::string_view(text_).substr(s.offset, s.size); }

  void on_request_impl(http::verb method, boost::beast::string_view methodString, boost::beast::string_view target,
                       int version, boost::system::error_code&) override {
    method_ = method;
    methodString_ = keep(methodString);
    target_ = keep(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version, boost::system::error_code&) override {
    status_ = static_cast<unsigned>(code);
    reason_ = keep(reason);
    version_ = static_cast<unsigned>(version);
  }
  void on_field_impl(http::field name, boost::beast::string_view nameString, boost::beast::string_view value,
                     boost::system::error_code&) override {
    fields_.push_back({name, keep(nameString), keep(value)});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  // Body bytes are accepted as they come; the caller relays the raw input the parser consumed, or
  // what was collected.
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    if (sink_) sink_->append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    if (sink_) sink_->append(body);
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::string text_;
  std::vector<StoredField> fields_;
  std::string* sink_ = nullptr;
  http::verb method_ = http::verb::unknown;
  Span methodString_, target_, reason_;
  unsigned version_ = 11;
  unsigned status_ = 0;
};

// The reason phrase this proxy sends with `status`: the standard one, or for a code without one a
// plain phrase for its class.
inline std::string_view reasonPhrase(unsigned status) {
  std::string_view known = http::obsolete_reason(static_cast<http::status>(status));
  if (known != "<unknown-status>") return known;
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "Unknown";
  }
}

// Appends one field line to a head being written out.
inline void appendField(std::string& text, std::string_view name, std::string_view value) {
  text.append(name).append(": ").append(value).append("\r\n");
}

using RequestHead = HeadParser<true>;
using ResponseHead = HeadParser<false>;

}  // namespace proxy

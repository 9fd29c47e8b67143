// What a proxy can put in the judge's page and in an echo answer: IP address text and the judge's
// JSON, with the properties the grading relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/anonymity.hpp"
#include "common/ip_address.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool isAddressByte(char c) {
  return c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A canonical text is its own canonical form, and only address bytes.
void checkCanonical(const std::string& address) {
  check(!address.empty() && address.size() <= 39);
  for (char c : address) check(isAddressByte(c));
  check(canonicalIpAddress(address) == address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (auto address = canonicalIpAddress(text)) checkCanonical(*address);
  for (const auto& address : ipAddressesIn(text)) checkCanonical(address);

  static const JudgeReference reference = [] {
    JudgeReference r;
    r.ownAddresses = {"198.51.100.7", "2001:db8::7"};
    r.direct.headers = {{"Host", "judge.example"}, {"X-Forwarded-For", "198.51.100.7"}};
    r.direct.origin = "198.51.100.7";
    return r;
  }();
  auto view = readJudgeView(text);
  AnonymityGrade grade = gradeJudgeAnswer(HttpResponse{.status = 200, .body = std::string(text)}, &reference);
  // Only the judge's JSON is ever graded other than tampered, and then never tampered.
  check((grade == AnonymityGrade::tampered) == !view.has_value());
  check(grade != AnonymityGrade::unknown);
  return 0;
}

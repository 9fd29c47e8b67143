#include <gtest/gtest.h>

#include <stdexcept>

#include "app/bridge.hpp"

namespace {

MethodTable sampleTable() {
  MethodTable t;
  t["Echo"] = bindMethod([](const std::string& text, bool flag) {
    return nlohmann::ordered_json{{"text", text}, {"flag", flag}};
  });
  t["None"] = bindMethod([] { return std::string("OK"); });
  t["Fails"] = bindMethod([]() -> Result<std::string> { return fail(CommonErrc::outsideFailure, "업데이트 서버 오류"); });
  t["Throws"] = bindMethod([]() -> std::string { throw std::runtime_error("boom"); });
  t["ThrowsOther"] = bindMethod([]() -> std::string { throw 42; });
  t["Raw"] = [](const nlohmann::json& args) -> Result<nlohmann::ordered_json> { return args.at(5); };
  t["BadUtf8"] = bindMethod([] { return std::string("isp \xff\xfe end"); });
  return t;
}

}  // namespace

TEST(Bridge, ResultsCrossAsCompactJsonInKeyOrder) {
  auto t = sampleTable();
  EXPECT_EQ(dispatchCall(t, "Echo", R"(["a \"b\" 한글", true])"), R"({"text":"a \"b\" 한글","flag":true})");
  EXPECT_EQ(dispatchCall(t, "None", "[]"), R"("OK")");
  // Invalid UTF-8 from an outside service must not turn a good answer into an error.
  EXPECT_EQ(dispatchCall(t, "BadUtf8", "[]"), "\"isp \xEF\xBF\xBD\xEF\xBF\xBD end\"");
}

TEST(Bridge, EveryFailureBecomesAnErrorText) {
  auto t = sampleTable();
  struct Case {
    const char* method;
    const char* args;
    const char* error;
    std::error_code code;
  };
  const std::error_code input = CommonErrc::invalidInput;
  const std::error_code broken = std::make_error_code(std::errc::state_not_recoverable);
  const Case cases[] = {
      // the method's own error, untouched
      {"Fails", "[]", "업데이트 서버 오류", CommonErrc::outsideFailure},
      {"Missing", "[]", "unknown method \"Missing\"", input},
      {"Echo", "not json", "Echo: the arguments are not a JSON array", input},
      {"Echo", R"({"a":1})", "Echo: the arguments are not a JSON array", input},
      {"Echo", R"(["x"])", "expected 2 arguments, got 1", input},
      {"Echo", R"(["x", true, 3])", "expected 2 arguments, got 3", input},
      {"Echo", R"([1, true])", "argument 1 must be a string", input},
      {"Echo", R"(["x", "true"])", "argument 2 must be a boolean", input},
      {"Echo", R"([null, null])", "argument 1 must be a string", input},
      {"None", R"([1])", "expected 0 arguments, got 1", input},
      {"Throws", "[]", "Throws: boom", broken},
      {"ThrowsOther", "[]", "ThrowsOther: internal error", broken},
      {"Raw", "[]", nullptr, broken},  // nlohmann's out_of_range, caught
  };
  for (const auto& c : cases) {
    auto r = dispatchCall(t, c.method, c.args);
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.args;
    EXPECT_EQ(r.error().code, c.code) << c.method << " " << c.args;
    if (c.error) {
      EXPECT_EQ(r.error().detail, c.error) << c.method << " " << c.args;
    } else {
      EXPECT_TRUE(r.error().detail.starts_with(std::string(c.method) + ": ")) << r.error().detail;
    }
  }
}

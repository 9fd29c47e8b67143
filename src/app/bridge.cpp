#include "app/bridge.hpp"

#include <exception>

Result<std::string> dispatchCall(const MethodTable& methods, std::string_view method, std::string_view argsJson) {
  auto found = methods.find(method);
  if (found == methods.end()) return fail("unknown method \"" + std::string(method) + "\"");
  auto args = nlohmann::json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
  if (!args.is_array()) return fail(std::string(method) + ": the arguments are not a JSON array");
  try {
    auto result = found->second(args);
    if (!result) return std::unexpected(result.error());
    // Texts from outside services may hold invalid UTF-8; show replacement characters, not an error.
    return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string(method) + ": " + e.what());
  } catch (...) {
    return fail(std::string(method) + ": internal error");
  }
}

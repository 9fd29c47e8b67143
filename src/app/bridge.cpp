/*
 * Turns the page's calls into calls on a table of bound methods. pageMethods freezes the table and
 * gives the window shell its names and a callback. Each call then goes through dispatchCall, which
 * looks up the name, checks that the arguments are a JSON array, runs the method and turns every
 * failure, returned or thrown, into an error result.
 */
#include "app/bridge.hpp"

#include <exception>
#include <memory>
#include <new>
#include <system_error>

Result<std::string> dispatchCall(const MethodTable& methods, std::string_view method, std::string_view argsJson) {
  auto found = methods.find(method);
  if (found == methods.end()) return fail(CommonErrc::invalidInput, "unknown method \"" + std::string(method) + "\"");
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so it
  // fails the check below instead of throwing.
  auto args = nlohmann::json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
  if (!args.is_array()) return fail(CommonErrc::invalidInput, std::string(method) + ": the arguments are not a JSON array");
  try {
    auto result = found->second(args);
    if (!result) return std::unexpected(result.error());
    // Texts from outside services may hold invalid UTF-8; show replacement characters, not an error.
    return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::system_error& e) {
    // Caught before std::exception, so the error code of a system_error is kept instead of being
    // reported as unrecoverable.
    return fail(e.code(), std::string(method) + ": " + e.what());
  } catch (const std::bad_alloc& e) {
    return fail(std::make_error_code(std::errc::not_enough_memory), std::string(method) + ": " + e.what());
  } catch (const std::exception& e) {
    // A method that throws anything else is at fault; the call still gets an answer.
    return fail(std::make_error_code(std::errc::state_not_recoverable), std::string(method) + ": " + e.what());
  } catch (...) {
    return fail(std::make_error_code(std::errc::state_not_recoverable), std::string(method) + ": internal error");
  }
}

platform::PageMethods pageMethods(MethodTable methods) {
  // Shared and const, so every copy of the callback reads one table that lives as long as the last
  // copy.
  auto table = std::make_shared<const MethodTable>(std::move(methods));
  platform::PageMethods page;
  for (const auto& [name, method] : *table) page.names.push_back(name);
  page.call = [table](std::string_view method, std::string_view argsJson) {
    return dispatchCall(*table, method, argsJson);
  };
  return page;
}

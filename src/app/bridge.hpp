#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "platform/window_shell.hpp"

// One method the page can call: JSON arguments by position in, a JSON result or an error out.
// An error rejects the page's Promise with its text.
using BoundMethod = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;
using MethodTable = std::map<std::string, BoundMethod, std::less<>>;

// Runs one call from the page: finds `method`, hands it `argsJson` (a JSON array of the positional
// arguments) and yields the result as compact JSON text, or the error's text. Never throws:
// unknown methods, malformed arguments and anything a method throws come back as errors.
Result<std::string> dispatchCall(const MethodTable& methods, std::string_view method, std::string_view argsJson);

// The table as the window shell takes it: its names, and dispatchCall on it for every call.
platform::PageMethods pageMethods(MethodTable methods);

namespace bridge_detail {

template <class T>
struct Param;
template <>
struct Param<std::string> {
  static constexpr const char* kind = "a string";
  static bool fits(const nlohmann::json& j) { return j.is_string(); }
};
template <>
struct Param<bool> {
  static constexpr const char* kind = "a boolean";
  static bool fits(const nlohmann::json& j) { return j.is_boolean(); }
};

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class F, class... A, size_t... I>
Result<nlohmann::ordered_json> invoke(F& f, const nlohmann::json& args, std::index_sequence<I...>) {
  constexpr size_t arity = sizeof...(A);
  if (!args.is_array() || args.size() != arity) {
    return fail(CommonErrc::invalidInput, "expected " + std::to_string(arity) + " argument" + (arity == 1 ? "" : "s") + ", got " +
                std::to_string(args.is_array() ? args.size() : 0));
  }
  std::string bad;
  ((bad.empty() && !Param<A>::fits(args[I])
        ? void(bad = "argument " + std::to_string(I + 1) + " must be " + Param<A>::kind)
        : void()),
   ...);
  if (!bad.empty()) return fail(CommonErrc::invalidInput, bad);
  auto out = f(args[I].template get<A>()...);
  if constexpr (IsResult<decltype(out)>::value) {
    if (!out) return std::unexpected(out.error());
    return nlohmann::ordered_json(*out);
  } else {
    return nlohmann::ordered_json(out);
  }
}

template <class F, class Tuple>
struct Binder;
template <class F, class... A>
struct Binder<F, std::tuple<A...>> {
  static BoundMethod make(F f) {
    return [f = std::move(f)](const nlohmann::json& args) mutable {
      return invoke<F, A...>(f, args, std::index_sequence_for<A...>{});
    };
  }
};

}  // namespace bridge_detail

// Adapts a callable taking texts and booleans, returning a JSON-convertible value or a Result of
// one, to a BoundMethod: the argument count and each argument's JSON type are checked first, and a
// mismatch is an error naming the argument instead of a crash or a silent default.
template <class F>
BoundMethod bindMethod(F f) {
  return bridge_detail::Binder<F, typename bridge_detail::Signature<F>::Args>::make(std::move(f));
}

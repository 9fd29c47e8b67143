#pragma once
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"

// One method the page can call: JSON arguments by position in, a JSON result or an error out.
// An error rejects the page's Promise with its text.
using BoundMethod = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;
using MethodTable = std::map<std::string, BoundMethod, std::less<>>;

#pragma once
#include <string_view>

// The control page, compiled into the executable.
std::string_view embeddedIndexHtml();

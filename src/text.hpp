#pragma once
#include <string_view>

// `text` without the white space (as Unicode defines it: tab, line feed, no-break space,
// ideographic space, ...) at either end. `text` is UTF-8.
std::string_view trimUnicodeSpace(std::string_view text);

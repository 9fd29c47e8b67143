#pragma once
#include <string_view>

// `c` with the ASCII letters A-Z as a-z and every other byte as it is. Unlike std::tolower it does
// not follow the locale, which the window toolkit sets at start-up.
char asciiLower(char c);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

// Whether `a` and `b` are equal when ASCII letters count regardless of case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the white space (as Unicode defines it: tab, line feed, no-break space,
// ideographic space, ...) at either end. `text` is UTF-8.
std::string_view trimUnicodeSpace(std::string_view text);

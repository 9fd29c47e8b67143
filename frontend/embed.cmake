# Turns the page into a byte array in a C++ source.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "#include \"embedded_page.hpp\"\n\nnamespace {\nconst unsigned char kIndexHtml[] = {\n${bytes}\n};\n}\n\nstd::string_view embeddedIndexHtml() {\n  return {reinterpret_cast<const char*>(kIndexHtml), ${size}};\n}\n")

#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// A minimal PE file: headers and one ".rsrc" section whose resource directory holds an empty
// RT_ICON type and, when `versionResource` is set, an RT_VERSION resource (name 1, language
// 0x409) with those bytes.
struct PeFixture {
  uint16_t machine = 0x8664;  // AMD64
  bool pe32Plus = true;
  bool dll = false;
  std::optional<std::string> versionResource;
  // After the section, as linkers and signing tools place them: this many COFF symbols with a
  // string table, then certificates of this size.
  uint32_t coffSymbols = 0;
  uint32_t certificatesSize = 0;
};

namespace pe_fixture_detail {

inline void put16(std::string& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}

inline void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v));
  put16(b, at + 2, uint16_t(v >> 16));
}

constexpr uint32_t kFileAlign = 0x200, kRsrcRva = 0x1000, kSubdir = 0x80000000;

// The .rsrc section, laid out for the section's RVA.
inline std::string resourceSection(const std::optional<std::string>& version) {
  std::string r;
  // Type directory: RT_ICON (3) then RT_VERSION (16), both by ID.
  put16(r, 14, version ? 2 : 1);
  put32(r, 16, 3);
  put32(r, 20, kSubdir | 0x30);
  if (version) {
    put32(r, 24, 16);
    put32(r, 28, kSubdir | 0x40);
  }
  put16(r, 0x30 + 14, 0);  // RT_ICON: an empty directory
  if (version) {
    put16(r, 0x40 + 14, 1);  // names: 1
    put32(r, 0x40 + 16, 1);
    put32(r, 0x40 + 20, kSubdir | 0x58);
    put16(r, 0x58 + 14, 1);  // languages: 0x409, pointing at the data entry
    put32(r, 0x58 + 16, 0x409);
    put32(r, 0x58 + 20, 0x70);
    put32(r, 0x70, kRsrcRva + 0x80);  // data entry: RVA, size, code page
    put32(r, 0x74, uint32_t(version->size()));
    put32(r, 0x78, 1200);
    r.resize(0x80);
    r += *version;
  }
  return r;
}

}  // namespace pe_fixture_detail

inline std::string buildPe(const PeFixture& f) {
  using namespace pe_fixture_detail;
  std::string rsrc = resourceSection(f.versionResource);
  uint32_t rawSize = (uint32_t(rsrc.size()) + kFileAlign - 1) / kFileAlign * kFileAlign;
  std::string b(kFileAlign, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  const size_t pe = 0x40;
  put32(b, 0x3C, pe);
  b.replace(pe, 4, std::string("PE\0\0", 4));
  const uint16_t optionalSize = f.pe32Plus ? 240 : 224;
  put16(b, pe + 4, f.machine);
  put16(b, pe + 6, 1);  // one section
  put16(b, pe + 20, optionalSize);
  put16(b, pe + 22, uint16_t(0x0002 | 0x0020 | (f.dll ? 0x2000 : 0)));
  const size_t opt = pe + 24;
  put16(b, opt, f.pe32Plus ? 0x20B : 0x10B);
  put32(b, opt + 60, kFileAlign);  // SizeOfHeaders
  const size_t dirs = opt + (f.pe32Plus ? 108 : 92);
  put32(b, dirs, 16);
  if (f.versionResource) {
    put32(b, dirs + 4 + 2 * 8, kRsrcRva);
    put32(b, dirs + 4 + 2 * 8 + 4, uint32_t(rsrc.size()));
  }
  const size_t section = opt + optionalSize;
  b.replace(section, 8, std::string(".rsrc\0\0\0", 8));
  put32(b, section + 8, uint32_t(rsrc.size()));
  put32(b, section + 12, kRsrcRva);
  put32(b, section + 16, rawSize);
  put32(b, section + 20, kFileAlign);
  b.resize(kFileAlign);
  rsrc.resize(rawSize);
  b += rsrc;
  if (f.coffSymbols) {
    put32(b, pe + 12, uint32_t(b.size()));
    put32(b, pe + 16, f.coffSymbols);
    b += std::string(size_t(f.coffSymbols) * 18, '\0') + std::string("\x0C\0\0\0.text\0.bss\0", 12);
  }
  if (f.certificatesSize) {
    put32(b, dirs + 4 + 4 * 8, uint32_t(b.size()));
    put32(b, dirs + 4 + 4 * 8 + 4, f.certificatesSize);
    b += std::string(f.certificatesSize, '\0');
  }
  return b;
}

}  // namespace testing_support

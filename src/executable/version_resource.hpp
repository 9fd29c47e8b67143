#pragma once
// The version resource block (VS_VERSIONINFO) as Windows lays it out: a tree of blocks, each
// {wLength, wValueLength, wType, UTF-16 key, value, children}, every part aligned to 4 bytes
// from the start of the root. The encoder is constexpr so the build can place a block made from
// the project version into the executable without a generator program.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// VS_FIXEDFILEINFO, field for field.
struct FixedFileInfo {
  static constexpr uint32_t kSignature = 0xFEEF04BD;
  static constexpr size_t kEncodedSize = 13 * 4;

  uint32_t dwSignature = kSignature;
  uint32_t dwStrucVersion = 0x00010000;
  uint32_t dwFileVersionMS = 0;
  uint32_t dwFileVersionLS = 0;
  uint32_t dwProductVersionMS = 0;
  uint32_t dwProductVersionLS = 0;
  uint32_t dwFileFlagsMask = 0x3F;
  uint32_t dwFileFlags = 0;
  uint32_t dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  uint32_t dwFileType = 1;         // VFT_APP
  uint32_t dwFileSubtype = 0;
  uint32_t dwFileDateMS = 0;
  uint32_t dwFileDateLS = 0;
};

// Reads the record from the little-endian bytes of a block value (at least kEncodedSize of them).
FixedFileInfo decodeFixedFileInfo(const std::byte* bytes);

struct VersionQuad {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
  constexpr uint32_t ms() const { return uint32_t(major) << 16 | minor; }
  constexpr uint32_t ls() const { return uint32_t(build) << 16 | revision; }
};

struct VersionString {
  std::u16string_view key;
  std::u16string_view value;
};

struct VersionResourceFields {
  VersionQuad fileVersion;
  VersionQuad productVersion;
  // Entries of the one string table (US English, Unicode).
  std::span<const VersionString> strings;
};

namespace version_resource_detail {

template <size_t Capacity>
struct ByteBuffer {
  std::array<uint8_t, Capacity> bytes{};
  size_t size = 0;

  constexpr void put(uint8_t b) {
    if (size >= Capacity) throw "version resource larger than its buffer";
    bytes[size++] = b;
  }
  constexpr void u16(uint16_t v) {
    put(uint8_t(v));
    put(uint8_t(v >> 8));
  }
  constexpr void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  constexpr void text(std::u16string_view s) {
    for (char16_t c : s) u16(c);
    u16(0);
  }
  constexpr void align4() {
    while (size % 4) put(0);
  }
  constexpr void patch16(size_t at, uint16_t v) {
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
  }
  // Opens a block; its wLength is filled in by endBlock.
  constexpr size_t beginBlock(std::u16string_view key, uint16_t valueLength, uint16_t type) {
    align4();
    size_t start = size;
    u16(0);
    u16(valueLength);
    u16(type);
    text(key);
    align4();
    return start;
  }
  constexpr void endBlock(size_t start) { patch16(start, uint16_t(size - start)); }
};

constexpr uint16_t kBinary = 0, kText = 1;

template <size_t Capacity>
constexpr ByteBuffer<Capacity> encode(const VersionResourceFields& fields) {
  ByteBuffer<Capacity> b;
  size_t root = b.beginBlock(u"VS_VERSION_INFO", FixedFileInfo::kEncodedSize, kBinary);
  FixedFileInfo info;
  info.dwFileVersionMS = fields.fileVersion.ms();
  info.dwFileVersionLS = fields.fileVersion.ls();
  info.dwProductVersionMS = fields.productVersion.ms();
  info.dwProductVersionLS = fields.productVersion.ls();
  for (uint32_t word : {info.dwSignature, info.dwStrucVersion, info.dwFileVersionMS, info.dwFileVersionLS,
                        info.dwProductVersionMS, info.dwProductVersionLS, info.dwFileFlagsMask, info.dwFileFlags,
                        info.dwFileOS, info.dwFileType, info.dwFileSubtype, info.dwFileDateMS, info.dwFileDateLS}) {
    b.u32(word);
  }
  size_t stringFileInfo = b.beginBlock(u"StringFileInfo", 0, kText);
  size_t table = b.beginBlock(u"040904B0", 0, kText);
  for (const auto& entry : fields.strings) {
    // A text value's length counts UTF-16 units with the terminating NUL.
    size_t s = b.beginBlock(entry.key, uint16_t(entry.value.size() + 1), kText);
    b.text(entry.value);
    b.endBlock(s);
  }
  b.endBlock(table);
  b.endBlock(stringFileInfo);
  size_t varFileInfo = b.beginBlock(u"VarFileInfo", 0, kText);
  size_t translation = b.beginBlock(u"Translation", 4, kBinary);
  b.u16(0x0409);  // US English
  b.u16(0x04B0);  // Unicode code page
  b.endBlock(translation);
  b.endBlock(varFileInfo);
  b.endBlock(root);
  return b;
}

}  // namespace version_resource_detail

// The encoded block, for use at run time (tests build fixtures with it).
std::string encodeVersionResource(const VersionResourceFields& fields);

// The encoded block as a constant of exactly its size, for placing into a section at build time:
//   constexpr auto bytes = encodeVersionResourceConst<fields>();
template <const VersionResourceFields& Fields>
consteval auto encodeVersionResourceConst() {
  constexpr auto full = version_resource_detail::encode<4096>(Fields);
  std::array<uint8_t, full.size> exact{};
  for (size_t i = 0; i < full.size; ++i) exact[i] = full.bytes[i];
  return exact;
}

// VerQueryValue on a block: `subBlock` is a path of keys separated by "\" ("\" alone is the root,
// whose value is the fixed file information). Keys match regardless of ASCII letter case. The
// answer is the value's bytes and its length as the block states it (UTF-16 units for text
// values, bytes for binary ones); nothing when a key is missing or the block is malformed.
struct VersionValue {
  const std::byte* data = nullptr;
  uint32_t length = 0;
  bool isText = false;
};
std::optional<VersionValue> queryVersionValue(std::span<const std::byte> block, std::string_view subBlock);

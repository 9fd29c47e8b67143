/*
 * Reads a VS_VERSIONINFO tree from raw bytes. parseBlock decodes one block's header and the bounds
 * of its key and value. keyMatches compares that key with an ASCII name. queryVersionValue
 * combines the two to walk a path of keys down the children.
 */
#include "executable/version_resource.hpp"

namespace {

uint16_t u16At(const std::byte* p) { return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8); }

uint32_t u32At(const std::byte* p) { return uint32_t(u16At(p)) | uint32_t(u16At(p + 2)) << 16; }

// Rounds up to a multiple of 4; for example, 29 becomes 32 and 32 stays 32.
size_t align4(size_t offset) { return (offset + 3) & ~size_t(3); }

// One block inside `data`, with offsets relative to the start of the root (alignment is counted
// from there).
struct Block {
  size_t start = 0;
  size_t end = 0;  // start + wLength
  size_t keyUnits = 0;  // UTF-16 units, NUL excluded
  size_t valueOffset = 0;
  uint16_t valueLength = 0;
  bool isText = false;
  size_t childrenOffset = 0;
};

std::optional<Block> parseBlock(std::span<const std::byte> data, size_t start, size_t limit) {
  if (start + 6 > limit) return std::nullopt;
  const std::byte* p = data.data() + start;
  Block b;
  b.start = start;
  size_t length = u16At(p);
  b.valueLength = u16At(p + 2);
  b.isText = u16At(p + 4) == 1;
  if (length < 6 || start + length > limit) return std::nullopt;
  b.end = start + length;
  size_t keyStart = start + 6;
  size_t keyEnd = keyStart;
  while (keyEnd + 2 <= b.end && u16At(data.data() + keyEnd) != 0) keyEnd += 2;
  if (keyEnd + 2 > b.end) return std::nullopt;  // key without its NUL
  b.keyUnits = (keyEnd - keyStart) / 2;
  b.valueOffset = align4(keyEnd + 2);
  // wValueLength counts UTF-16 units for text and bytes for binary values. A text value that
  // overruns the block is cut at its end, and valueLength is recomputed in units.
  size_t valueBytes = b.isText ? size_t(b.valueLength) * 2 : b.valueLength;
  if (b.valueOffset > b.end) b.valueOffset = b.end;
  if (b.valueOffset + valueBytes > b.end) {
    // Some writers count text lengths in bytes; a binary value must be whole.
    if (!b.isText) return std::nullopt;
    valueBytes = b.end - b.valueOffset;
    b.valueLength = uint16_t(valueBytes / 2);
  }
  b.childrenOffset = align4(b.valueOffset + valueBytes);
  return b;
}

char asciiLower(char16_t c) { return char(c >= u'A' && c <= u'Z' ? c - u'A' + 'a' : c); }

bool keyMatches(std::span<const std::byte> data, const Block& b, std::string_view name) {
  if (b.keyUnits != name.size()) return false;
  const std::byte* key = data.data() + b.start + 6;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t unit = u16At(key + 2 * i);
    // Any non-ASCII unit or byte fails the match instead of being compared.
    if (unit >= 0x80 || static_cast<unsigned char>(name[i]) >= 0x80) return false;
    if (asciiLower(unit) != asciiLower(char16_t(name[i]))) return false;
  }
  return true;
}

}  // namespace

FixedFileInfo decodeFixedFileInfo(const std::byte* bytes) {
  uint32_t w[13];
  for (int i = 0; i < 13; ++i) w[i] = u32At(bytes + 4 * i);
  return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12]};
}

std::string encodeVersionResource(const VersionResourceFields& fields) {
  // A block larger than 65536 bytes makes ByteBuffer::put throw its C-string.
  auto encoded = version_resource_detail::encode<65536>(fields);
  return std::string(reinterpret_cast<const char*>(encoded.bytes.data()), encoded.size);
}

std::optional<VersionValue> queryVersionValue(std::span<const std::byte> data, std::string_view subBlock) {
  auto block = parseBlock(data, 0, data.size());
  if (!block) return std::nullopt;
  size_t pos = 0;
  while (pos < subBlock.size()) {
    size_t sep = subBlock.find('\\', pos);
    std::string_view name = subBlock.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    pos = sep == std::string_view::npos ? subBlock.size() : sep + 1;
    // Empty components are skipped, so a lone "\" or doubled separators leave the walk as if they
    // were absent.
    if (name.empty()) continue;
    std::optional<Block> found;
    for (size_t child = block->childrenOffset; child < block->end;) {
      auto c = parseBlock(data, child, block->end);
      // One child that fails to parse ends the whole query, even if a later sibling would match.
      // Siblings are stepped with align4 from each end.
      if (!c) return std::nullopt;
      if (keyMatches(data, *c, name)) {
        found = c;
        break;
      }
      child = align4(c->end);
    }
    if (!found) return std::nullopt;
    block = found;
  }
  return VersionValue{data.data() + block->valueOffset, block->valueLength, block->isText};
}

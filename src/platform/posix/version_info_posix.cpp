/*
 * Version-resource lookups for executable files: locate opens a file and finds the extent of its
 * version resource. fileVersionInfoSize reports that extent's size, fileVersionInfo copies it into
 * a caller's buffer, and verQueryValue looks up one value inside such a copied block. Each of the
 * first two calls opens and searches the file afresh.
 */
#include "platform/version_info.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "executable/executable_image.hpp"
#include "executable/version_resource.hpp"

namespace platform {
namespace {

struct Located {
  ByteSource bytes;
  Extent extent;
};

std::optional<Located> locate(const std::filesystem::path& file) {
  auto bytes = ByteSource::openFile(file);
  if (!bytes) return std::nullopt;
  auto extent = findVersionResource(*bytes);
  // Empty resources and ones too large for a 32-bit size count as absent, so fileVersionInfoSize
  // reports 0 for them.
  if (!extent || extent->size == 0 || extent->size > UINT32_MAX) return std::nullopt;
  return Located{std::move(*bytes), *extent};
}

}  // namespace

uint32_t fileVersionInfoSize(const std::filesystem::path& file) {
  auto found = locate(file);
  return found ? uint32_t(found->extent.size) : 0;
}

bool fileVersionInfo(const std::filesystem::path& file, uint32_t size, void* data) {
  auto found = locate(file);
  if (!found || !data) return false;
  // At most the resource's size is copied; a smaller buffer receives only the leading part.
  size_t n = std::min<uint64_t>(size, found->extent.size);
  return found->bytes.read(found->extent.offset, data, n);
}

bool verQueryValue(const void* block, uint32_t blockSize, std::string_view subBlock, const void** value,
                   uint32_t* length) {
  if (!block || !value || !length) return false;
  std::span<const std::byte> data(static_cast<const std::byte*>(block), blockSize);
  auto found = queryVersionValue(data, subBlock);
  if (!found) return false;
  // An empty subBlock or one made only of backslashes, such as "\\", names the root value.
  bool root = subBlock.find_first_not_of('\\') == std::string_view::npos;
  // Callers read the root value as a whole record.
  if (root && (found->isText || found->length < FixedFileInfo::kEncodedSize)) return false;
  *value = found->data;
  *length = found->length;
  return true;
}

}  // namespace platform

#include "update/update_verify.hpp"

#include <string>

#include "executable/executable_image.hpp"
#include "update/update_errors.hpp"
#include "update/version_windows.hpp"

Result<void> checkUpdateExecutable(const std::filesystem::path& file, std::string_view bytes) {
  auto info = inspectImage(ByteSource::ofBuffer(bytes));
  if (!info) return fail(UpdateErrc::notAnExecutable, info.error().detail);
  if (info->kind != hostImageKind()) return fail(UpdateErrc::notAnExecutable, "built for another platform");
  if (!info->isProgram) return fail(UpdateErrc::notAnExecutable, "not a program");
  auto u8 = file.u8string();
  auto fixed = readFixedFileInfo(std::string(u8.begin(), u8.end()));
  if (!fixed || fixed->dwSignature != FixedFileInfo::kSignature) return fail(UpdateErrc::notAnExecutable, "no readable version resource");
  return {};
}

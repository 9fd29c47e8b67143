/*
 * Tests how a program version is read from PE files that the fixture builds in memory. The shown
 * version is the product version's first three parts, or the file version's when those are all
 * zero, or "1.0.0" when both are zero or the file cannot be read; the fourth part is never shown.
 * Further tests follow a symbolic link and check that this test program and the built program
 * carry 1.0.11 and the expected string values. versionString reads a string value through the
 * platform layer, independently of getFileVersionInfo.
 */
#ifdef _WIN32
#include <windows.h>
#endif
#include "update/version_windows.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "pe_fixture.hpp"
#include "platform/version_info.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string versionBlock(VersionQuad file, VersionQuad product) {
  // One string-table entry, so the built resource has a string block alongside its fixed version
  // numbers.
  static constexpr VersionString strings[] = {{u"CompanyName", u"Fixture"}};
  return encodeVersionResource({.fileVersion = file, .productVersion = product, .strings = strings});
}

std::string pathOf(const fs::path& p) { return p.string(); }

// A text value of the file's version resource, read through the platform layer.
std::u16string versionString(const fs::path& file, const std::string& subBlock) {
  // The size query comes first, and the whole block is read into a buffer of that size. A zero
  // size or a failed read returns "<no resource>".
  uint32_t size = platform::fileVersionInfoSize(file);
  std::vector<std::byte> buffer(size);
  if (!size || !platform::fileVersionInfo(file, size, buffer.data())) return u"<no resource>";
  const void* value = nullptr;
  uint32_t length = 0;
  // A missing sub-block gives "<no value>", so the expectations can tell the two failures apart.
  if (!platform::verQueryValue(buffer.data(), size, subBlock, &value, &length)) return u"<no value>";
  std::u16string text;
  auto* bytes = static_cast<const unsigned char*>(value);
  // The value is read as little-endian 16-bit units, low byte first; `length` counts units, not
  // bytes.
  for (uint32_t i = 0; i < length; ++i) text += char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  // A trailing NUL terminator, when present, is dropped before comparison.
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

}  // namespace

TEST(VersionReading, PeFixturesFollowTheProductThenFileRule) {
  struct Case {
    const char* name;
    VersionQuad file, product;
    bool pe32Plus;
    std::string want;
  } cases[] = {
      {"product wins over a different file version", {1, 0, 0, 0}, {2, 3, 4, 5}, true, "2.3.4"},
      {"product with only a fourth part counts as zero", {1, 2, 3, 0}, {0, 0, 0, 7}, true, "1.2.3"},
      {"fourth part never shown", {9, 9, 9, 9}, {1, 2, 3, 4}, true, "1.2.3"},
      {"largest parts", {0, 0, 0, 0}, {65535, 65535, 65535, 65535}, true, "65535.65535.65535"},
      {"both zero but fourth parts", {0, 0, 0, 3}, {0, 0, 0, 4}, true, "1.0.0"},
      {"the program's own numbers", {1, 0, 11, 0}, {0, 0, 0, 0}, true, "1.0.11"},
      {"32-bit PE", {4, 5, 6, 0}, {0, 0, 0, 0}, false, "4.5.6"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case rewrites the same file, so no case reads an earlier case's resource.
    fs::path file = dir / "fixture.exe";
    writeFile(file, buildPe({.pe32Plus = c.pe32Plus, .versionResource = versionBlock(c.file, c.product)}));
    EXPECT_EQ(getFileVersionInfo(pathOf(file)), c.want) << c.name;
  }
}

TEST(VersionReading, EveryFailureGivesTheFallback) {
  TempDir dir;
  // A PE built with default options has no version resource.
  writeFile(dir / "plain.exe", buildPe({}));
  writeFile(dir / "text.txt", "MZ but nothing more");
  std::string good = buildPe({.versionResource = versionBlock({1, 2, 3, 0}, {})});
  // The resource data lies at the end; cut it off.
  writeFile(dir / "cut.exe", good.substr(0, good.size() - 0x100));
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"no version resource", pathOf(dir / "plain.exe")},
      {"not an executable", pathOf(dir / "text.txt")},
      {"resource cut off", pathOf(dir / "cut.exe")},
      {"no such file", pathOf(dir / "missing.exe")},
      {"a directory", pathOf(dir.path())},
      {"NUL inside the path", pathOf(dir / "plain.exe") + std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(getFileVersionInfo(c.path), "1.0.0") << c.name;
}

TEST(VersionReading, SymbolicLinkReadsTheFileItNames) {
  TempDir dir;
  writeFile(dir / "real.exe", buildPe({.versionResource = versionBlock({3, 1, 4, 0}, {})}));
#ifdef _WIN32
  // Runs under a compatibility layer are detected by ntdll exporting wine_get_version.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "Wine 8 makes symbolic links that its file calls do not follow";
  }
  // The C++ library has no symbolic links on Windows; the system makes them for users allowed to.
  if (!CreateSymbolicLinkW((dir / "link.exe").c_str(), (dir / "real.exe").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this user may not make symbolic links (error " << GetLastError() << ")";
  }
#else
  // On other systems the standard library makes the link directly.
  fs::create_symlink(dir / "real.exe", dir / "link.exe");
#endif
  EXPECT_EQ(getFileVersionInfo(pathOf(dir / "link.exe")), "3.1.4");
}

TEST(VersionReading, BuiltProgramsCarryTheProjectVersion) {
  // This test program carries the same resource as the program itself.
  EXPECT_EQ(getRunningAppVersion(), "1.0.11");
  const fs::path program = CORVANE_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(getFileVersionInfo(pathOf(program)), "1.0.11");
  auto fixed = readFixedFileInfo(pathOf(program));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->dwSignature, FixedFileInfo::kSignature);
  // The MS word 0x00010000 encodes parts 1 and 0, and the LS word 0x000B0000 encodes 11 and 0,
  // giving 1.0.11.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x000B0000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  for (const char* key : {"CompanyName", "ProductName", "FileDescription"}) {
    // The string block is named by language and code page 040904b0; all three keys must read
    // "Corvane".
    EXPECT_EQ(versionString(program, std::string("\\StringFileInfo\\040904b0\\") + key), u"Corvane") << key;
  }
  // A key that is absent from the table must give "<no value>" rather than text.
  EXPECT_EQ(versionString(program, "\\StringFileInfo\\040904B0\\Missing"), u"<no value>");
}

#include "executable/executable_image.hpp"

#include <gtest/gtest.h>

#include "executable/version_resource.hpp"
#include "pe_fixture.hpp"
#include "temp_dir.hpp"
#include "update/update_errors.hpp"
#include "update/update_verify.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const fs::path kHost = fs::path(CORVANE_TEST_HOSTS_DIR) / "update_host";

std::string peWithVersion(PeFixture f) {
  static constexpr VersionString strings[] = {{u"ProductName", u"Fixture"}};
  f.versionResource = encodeVersionResource({.fileVersion = {1, 2, 3, 0}, .strings = strings});
  return buildPe(f);
}

}  // namespace

TEST(ExecutableImage, InspectsFormatMachineAndKind) {
  std::string host = readFile(kHost);
  auto elf = inspectImage(ByteSource::ofBuffer(host));
  ASSERT_TRUE(elf) << elf.error().detail;
  EXPECT_EQ(elf->kind, hostImageKind());
  EXPECT_TRUE(elf->isProgram);

  auto pe = inspectImage(ByteSource::ofBuffer(peWithVersion({})));
  ASSERT_TRUE(pe) << pe.error().detail;
  EXPECT_EQ(pe->kind, (ImageKind{ImageFormat::Pe, 0x8664, true, true}));
  EXPECT_TRUE(pe->isProgram);
  auto dll = inspectImage(ByteSource::ofBuffer(peWithVersion({.dll = true})));
  ASSERT_TRUE(dll);
  EXPECT_FALSE(dll->isProgram);
}

TEST(ExecutableImage, TruncatedOrForeignFilesFail) {
  std::string host = readFile(kHost);
  auto resource = findVersionResource(ByteSource::ofBuffer(host));
  ASSERT_TRUE(resource);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "<html>404</html>"},
      {"ELF header only", host.substr(0, 64)},
      {"cut inside the sections", host.substr(0, host.size() / 2)},
      // The section headers sit at the very end of the file.
      {"last byte missing", host.substr(0, host.size() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(inspectImage(ByteSource::ofBuffer(c.bytes))) << c.name;
}

TEST(ExecutableImage, FindsTheVersionResourceInElfAndPe) {
  std::string host = readFile(kHost);
  auto inElf = findVersionResource(ByteSource::ofBuffer(host));
  ASSERT_TRUE(inElf);
  std::span block(reinterpret_cast<const std::byte*>(host.data() + inElf->offset), inElf->size);
  auto root = queryVersionValue(block, "\\");
  ASSERT_TRUE(root);
  EXPECT_EQ(decodeFixedFileInfo(root->data).dwFileVersionLS, 0x000B0000u);

  std::string pe = peWithVersion({});
  auto inPe = findVersionResource(ByteSource::ofBuffer(pe));
  ASSERT_TRUE(inPe);
  EXPECT_EQ(inPe->offset, 0x280u);
  EXPECT_FALSE(findVersionResource(ByteSource::ofBuffer(buildPe({}))));
  EXPECT_FALSE(findVersionResource(ByteSource::ofBuffer(readFile("/bin/true"))));
}

TEST(UpdateExecutableCheck, OnlyWholeProgramsForThisPlatformWithAVersionPass) {
  TempDir dir;
  std::string host = readFile(kHost);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"this platform's program with a version", host, true},
      {"error page", "<html><body>Not Found</body></html>", false},
      {"cut short", host.substr(0, host.size() - 4096), false},
      {"program of another platform", peWithVersion({}), false},
      {"program without a version resource", readFile("/bin/true"), false},
  };
  for (const auto& c : cases) {
    fs::path file = dir / "download";
    writeFile(file, c.bytes);
    auto checked = checkUpdateExecutable(file, c.bytes);
    EXPECT_EQ(bool(checked), c.ok) << c.name << ": " << (checked ? "" : checked.error().detail);
    if (!checked) {
      EXPECT_EQ(checked.error().code, UpdateErrc::notAnExecutable) << c.name;
    }
  }
}

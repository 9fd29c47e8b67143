/*
 * Tests image inspection and version-resource lookup on the test host program and on PE files
 * assembled by buildPe, then tests checkUpdateExecutable on files written to a temporary
 * directory. inspectImage must reject every truncated file, including one cut inside the COFF
 * symbols or certificates that follow a PE file's sections. findVersionResource must locate the
 * version block in both ELF and PE files. The update check passes only a complete program for this
 * platform that carries a version resource, and every refusal uses the notAnExecutable code.
 */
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

std::string peWithVersion(PeFixture f) {
  static constexpr VersionString strings[] = {{u"ProductName", u"Fixture"}};
  f.versionResource = encodeVersionResource({.fileVersion = {1, 2, 3, 0}, .strings = strings});
  return buildPe(f);
}

// kHost is a program of this build's kind carrying the build's version resource; the others are
// programs that an update must not install here.
#ifdef _WIN32
const fs::path kHost = fs::path(CORVANE_TEST_HOSTS_DIR) / "child_host.exe";
std::string foreignProgram() { return peWithVersion({.machine = 0xAA64}); }  // Windows on ARM
std::string programWithoutVersion() { return buildPe({}); }
#else
const fs::path kHost = fs::path(CORVANE_TEST_HOSTS_DIR) / "update_host";
// Off Windows, any PE file is foreign here, even one that carries a version resource.
std::string foreignProgram() { return peWithVersion({}); }
// The test below expects findVersionResource to find nothing in this program.
std::string programWithoutVersion() { return readFile("/bin/true"); }
#endif

}  // namespace

TEST(ExecutableImage, InspectsFormatMachineAndKind) {
  std::string host = readFile(kHost);
  auto own = inspectImage(ByteSource::ofBuffer(host));
  ASSERT_TRUE(own) << own.error().detail;
  EXPECT_EQ(own->kind, hostImageKind());
  EXPECT_TRUE(own->isProgram);

  auto pe = inspectImage(ByteSource::ofBuffer(peWithVersion({})));
  ASSERT_TRUE(pe) << pe.error().detail;
  // The default fixture must come back as exactly this kind, so changing buildPe's defaults
  // changes this expectation.
  EXPECT_EQ(pe->kind, (ImageKind{ImageFormat::Pe, 0x8664, true, true}));
  EXPECT_TRUE(pe->isProgram);
  // The dll flag alone turns isProgram off.
  auto dll = inspectImage(ByteSource::ofBuffer(peWithVersion({.dll = true})));
  ASSERT_TRUE(dll);
  EXPECT_FALSE(dll->isProgram);
}

TEST(ExecutableImage, TruncatedOrForeignFilesFail) {
  std::string host = readFile(kHost);
  // The host must first be a well-formed image, or the truncation cases below would fail for the
  // wrong reason.
  auto resource = findVersionResource(ByteSource::ofBuffer(host));
  ASSERT_TRUE(resource);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "<html>404</html>"},
      {"first header only", host.substr(0, 64)},
      {"cut inside the sections", host.substr(0, host.size() / 2)},
      // An ELF file's section headers sit at its very end, a PE file's last section.
      {"last byte missing", host.substr(0, host.size() - 1)},
  };
  // Each case must be rejected; the case name shows which one passed unexpectedly.
  for (const auto& c : cases) EXPECT_FALSE(inspectImage(ByteSource::ofBuffer(c.bytes))) << c.name;

  // What follows a PE file's sections is part of it too.
  for (PeFixture f : {PeFixture{.coffSymbols = 3}, PeFixture{.certificatesSize = 64},
                      PeFixture{.coffSymbols = 3, .certificatesSize = 64}}) {
    // COFF symbols and a certificate table both lie past the sections, so dropping only the final
    // byte must make inspection fail, whether they appear alone or together.
    std::string whole = buildPe(f);
    EXPECT_TRUE(inspectImage(ByteSource::ofBuffer(whole))) << f.coffSymbols << "/" << f.certificatesSize;
    EXPECT_FALSE(inspectImage(ByteSource::ofBuffer(whole.substr(0, whole.size() - 1))))
        << f.coffSymbols << "/" << f.certificatesSize;
  }
}

TEST(ExecutableImage, FindsTheVersionResourceInElfAndPe) {
  std::string host = readFile(kHost);
  auto inHost = findVersionResource(ByteSource::ofBuffer(host));
  ASSERT_TRUE(inHost);
  // The extent is an offset and a size into host's bytes; the span views that block without
  // copying, so host must outlive it.
  std::span block(reinterpret_cast<const std::byte*>(host.data() + inHost->offset), inHost->size);
  auto root = queryVersionValue(block, "\\");
  ASSERT_TRUE(root);
  // The root path "\" yields the fixed file info; its low version word must match the value the
  // test host is built with.
  EXPECT_EQ(decodeFixedFileInfo(root->data).dwFileVersionLS, 0x000B0000u);

  std::string pe = peWithVersion({});
  auto inPe = findVersionResource(ByteSource::ofBuffer(pe));
  ASSERT_TRUE(inPe);
  // buildPe places the version resource at a fixed offset, so this check breaks if the fixture
  // layout changes.
  EXPECT_EQ(inPe->offset, 0x280u);
  EXPECT_FALSE(findVersionResource(ByteSource::ofBuffer(buildPe({}))));
  EXPECT_FALSE(findVersionResource(ByteSource::ofBuffer(programWithoutVersion())));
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
      {"program of another platform", foreignProgram(), false},
      {"program without a version resource", programWithoutVersion(), false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and checkUpdateExecutable receives both its path and its
    // bytes.
    fs::path file = dir / "download";
    writeFile(file, c.bytes);
    auto checked = checkUpdateExecutable(file, c.bytes);
    EXPECT_EQ(bool(checked), c.ok) << c.name << ": " << (checked ? "" : checked.error().detail);
    if (!checked) {
      // Every refusal must carry the same error code, whatever made the file unusable.
      EXPECT_EQ(checked.error().code, UpdateErrc::notAnExecutable) << c.name;
    }
  }
}

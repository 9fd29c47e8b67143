#pragma once
// Just enough of the PE and ELF formats to tell what an executable file is, whether it is whole,
// and where its version resource lies.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// Random access to the bytes of a file or a buffer. Reads past the end fail instead of being cut
// short, so a truncated file shows up as a failed read.
class ByteSource {
 public:
  static ByteSource ofBuffer(std::string_view bytes);
  static Result<ByteSource> openFile(const std::filesystem::path& path);

  uint64_t size() const { return size_; }
  bool read(uint64_t offset, void* out, size_t n) const;

 private:
  ByteSource() = default;
  std::string_view buffer_;
  std::shared_ptr<std::ifstream> file_;
  uint64_t size_ = 0;
};

// The ELF section into which the build places the program's version resource.
inline constexpr std::string_view kVersionSectionName = ".version_resource";

enum class ImageFormat { Pe, Elf };

struct ImageKind {
  ImageFormat format = ImageFormat::Elf;
  uint16_t machine = 0;  // IMAGE_FILE_MACHINE_* or EM_*
  bool is64 = false;
  bool littleEndian = true;
  bool operator==(const ImageKind&) const = default;
};

// What this build's own executables are.
ImageKind hostImageKind();

struct ImageInfo {
  ImageKind kind;
  // A program rather than a library (PE: not a DLL; ELF: ET_EXEC, or ET_DYN with an interpreter).
  bool isProgram = false;
};

// Reads the headers and checks that every header table, section and segment they name lies
// inside the file. Fails with CommonErrc::invalidAnswer and a short English text saying what is
// wrong.
Result<ImageInfo> inspectImage(const ByteSource& bytes);

// Where the version resource (a VS_VERSIONINFO block) lies in the file: in a PE file the first
// RT_VERSION resource, in an ELF file the section kVersionSectionName.
struct Extent {
  uint64_t offset = 0;
  uint64_t size = 0;
};
std::optional<Extent> findVersionResource(const ByteSource& bytes);

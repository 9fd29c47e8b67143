/*
 * Reads just the header tables of PE and ELF executables through ByteSource, which serves bounded
 * reads from a memory view or a shared file stream. readPeHeaders and readElfHeaders read fields
 * through Fields, turning any failed read into one truncation error. They then check that the
 * tables, sections and segments they name lie within the file. inspectImage and
 * findVersionResource both choose a parser by the magic bytes; findVersionResource reparses the
 * headers to walk the PE resource tree or to find the named ELF section.
 */
#include "executable/executable_image.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

// The bytes are viewed, not copied, so they must outlive this ByteSource and every copy of it.
ByteSource ByteSource::ofBuffer(std::string_view bytes) {
  ByteSource s;
  s.buffer_ = bytes;
  s.size_ = bytes.size();
  return s;
}

// Copies of a ByteSource share one stream and its position through the shared_ptr. Each read seeks
// first, so that shared position does not matter between calls.
Result<ByteSource> ByteSource::openFile(const std::filesystem::path& path) {
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return std::unexpected(systemError(errno, "open " + path.string()));
  file->seekg(0, std::ios::end);
  auto end = file->tellg();
  if (end < 0) return std::unexpected(systemError(EIO, "read " + path.string()));
  ByteSource s;
  s.file_ = std::move(file);
  s.size_ = uint64_t(end);
  return s;
}

bool ByteSource::read(uint64_t offset, void* out, size_t n) const {
  // Written as n > size_ - offset so that offset + n cannot wrap.
  if (offset > size_ || n > size_ - offset) return false;
  if (!file_) {
    std::memcpy(out, buffer_.data() + offset, n);
    return true;
  }
  // clear resets the eof and fail bits left by an earlier short read; otherwise seekg and read
  // would do nothing.
  file_->clear();
  file_->seekg(std::streamoff(offset));
  file_->read(static_cast<char*>(out), std::streamsize(n));
  return file_->gcount() == std::streamsize(n);
}

namespace {

bool within(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// Reads integers of one byte order. A failed read yields 0 and clears `ok`, so a parser can read
// a whole header and check once.
struct Fields {
  const ByteSource& src;
  bool littleEndian = true;
  bool ok = true;

  // For example, bytes 01 02 read with width 2 give 0x0201 little-endian and 0x0102 big-endian.
  uint64_t uint(uint64_t offset, size_t width) {
    unsigned char b[8] = {};
    if (!src.read(offset, b, width)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      size_t shift = littleEndian ? i : width - 1 - i;
      v |= uint64_t(b[i]) << (8 * shift);
    }
    return v;
  }
  uint16_t u16(uint64_t offset) { return uint16_t(uint(offset, 2)); }
  uint32_t u32(uint64_t offset) { return uint32_t(uint(offset, 4)); }
  uint64_t u64(uint64_t offset) { return uint(offset, 8); }
  // A word of the file's class: 8 bytes in 64-bit files, 4 in 32-bit ones.
  uint64_t word(uint64_t offset, bool is64) { return is64 ? u64(offset) : u32(offset); }
};

// ---- PE ----

constexpr uint16_t kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr uint16_t kImageFileDll = 0x2000, kImageFileExecutable = 0x0002;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kHighBit = 0x80000000;

struct PeSection {
  uint32_t virtualAddress = 0, virtualSize = 0, rawSize = 0, rawOffset = 0;
};

struct PeHeaders {
  ImageInfo info;
  uint32_t sizeOfHeaders = 0;
  uint32_t resourceRva = 0, resourceSize = 0;
  // By file offset rather than address, after the sections: the COFF symbols (followed by their
  // string table) and the signature's certificates.
  uint32_t symbolsOffset = 0, symbolCount = 0;
  uint32_t certificatesOffset = 0, certificatesSize = 0;
  std::vector<PeSection> sections;
};

Result<PeHeaders> readPeHeaders(const ByteSource& src) {
  Fields f{src};
  // The 32-bit value at 0x3C is the offset of the PE signature. The COFF file header follows at pe
  // + 4 and the optional header at pe + 24.
  if (f.u16(0) != 0x5A4D) return fail(CommonErrc::invalidAnswer, "not a PE file (no MZ header)");
  uint32_t pe = f.u32(0x3C);
  if (!f.ok || f.u32(pe) != 0x00004550) return fail(CommonErrc::invalidAnswer, "not a PE file (no PE signature)");
  PeHeaders h;
  h.info.kind.format = ImageFormat::Pe;
  h.info.kind.machine = f.u16(pe + 4);
  uint16_t sectionCount = f.u16(pe + 6);
  h.symbolsOffset = f.u32(pe + 12);
  h.symbolCount = f.u32(pe + 16);
  uint16_t optionalSize = f.u16(pe + 20);
  uint16_t characteristics = f.u16(pe + 22);
  uint64_t opt = uint64_t(pe) + 24;
  uint16_t magic = f.u16(opt);
  if (!f.ok) return fail(CommonErrc::invalidAnswer, "truncated PE header");
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return fail(CommonErrc::invalidAnswer, "unknown PE optional header");
  h.info.kind.is64 = magic == kPe32PlusMagic;
  h.info.isProgram = (characteristics & kImageFileExecutable) && !(characteristics & kImageFileDll);
  h.sizeOfHeaders = f.u32(opt + 60);
  // NumberOfRvaAndSizes lies at 92 in a PE32 optional header and at 108 in a PE32+ one, with the
  // 8-byte data directories after it. Entry 2 is the resource table and entry 4 the certificate
  // table. Each is read only when the count includes it and it lies within SizeOfOptionalHeader.
  uint64_t dirCountAt = opt + (h.info.kind.is64 ? 108 : 92);
  uint32_t dirCount = f.u32(dirCountAt);
  if (dirCount > 2 && dirCountAt + 4 + 3 * 8 <= opt + optionalSize) {
    h.resourceRva = f.u32(dirCountAt + 4 + 2 * 8);
    h.resourceSize = f.u32(dirCountAt + 4 + 2 * 8 + 4);
  }
  if (dirCount > 4 && dirCountAt + 4 + 5 * 8 <= opt + optionalSize) {
    h.certificatesOffset = f.u32(dirCountAt + 4 + 4 * 8);
    h.certificatesSize = f.u32(dirCountAt + 4 + 4 * 8 + 4);
  }
  // Section headers are 40 bytes each and start right after the optional header.
  uint64_t table = opt + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    uint64_t s = table + uint64_t(i) * 40;
    h.sections.push_back({f.u32(s + 12), f.u32(s + 8), f.u32(s + 16), f.u32(s + 20)});
  }
  if (!f.ok) return fail(CommonErrc::invalidAnswer, "truncated PE header");
  if (h.sizeOfHeaders > src.size()) return fail(CommonErrc::invalidAnswer, "truncated PE file (headers)");
  for (const auto& s : h.sections) {
    if (s.rawSize && !within(s.rawOffset, s.rawSize, src.size())) return fail(CommonErrc::invalidAnswer, "truncated PE file (section data)");
  }
  // Both usually end the file, so a download cut short loses them first.
  if (h.symbolsOffset) {
    // Each COFF symbol takes 18 bytes, so with symbols at 0x1000 and 10 symbols, the string
    // table's size is read at 0x10B4. A stated size below 4 still needs its own four bytes.
    uint64_t strings = uint64_t(h.symbolsOffset) + uint64_t(h.symbolCount) * 18;
    uint32_t stringsSize = f.u32(strings);  // its own four bytes included
    if (!f.ok || !within(strings, std::max<uint32_t>(stringsSize, 4), src.size())) {
      return fail(CommonErrc::invalidAnswer, "truncated PE file (symbol table)");
    }
  }
  if (h.certificatesSize && !within(h.certificatesOffset, h.certificatesSize, src.size())) {
    return fail(CommonErrc::invalidAnswer, "truncated PE file (certificates)");
  }
  return h;
}

// File offset of `size` bytes at `rva`, when they lie inside one section's raw data.
std::optional<uint64_t> peOffset(const PeHeaders& h, uint64_t rva, uint64_t size) {
  // The first section whose raw data holds all size bytes wins. For example, take VirtualAddress
  // 0x2000, PointerToRawData 0x800 and SizeOfRawData 0x400: rva 0x2100 with size 16 maps to 0x900.
  for (const auto& s : h.sections) {
    if (rva < s.virtualAddress) continue;
    uint64_t into = rva - s.virtualAddress;
    if (within(into, size, s.rawSize)) return uint64_t(s.rawOffset) + into;
  }
  return std::nullopt;
}

// The entry of a resource directory with `id`, or its first entry when `id` is absent.
std::optional<uint32_t> resourceEntry(Fields& f, uint64_t dir, std::optional<uint32_t> id) {
  // The 16-byte directory header ends with the named and id entry counts, followed by 8-byte
  // entries. A name with the high bit set is a string and never matches an id. A target with the
  // high bit set is a subdirectory.
  uint32_t named = f.u16(dir + 12), ids = f.u16(dir + 14);
  std::optional<uint32_t> first;
  for (uint32_t i = 0; i < named + ids && f.ok; ++i) {
    uint64_t e = dir + 16 + uint64_t(i) * 8;
    uint32_t name = f.u32(e), target = f.u32(e + 4);
    if (!first) first = target;
    if (id && !(name & kHighBit) && name == *id) return target;
  }
  if (!f.ok || id) return std::nullopt;
  return first;
}

std::optional<Extent> peVersionResource(const ByteSource& src) {
  auto h = readPeHeaders(src);
  if (!h || !h->resourceRva) return std::nullopt;
  auto base = peOffset(*h, h->resourceRva, 16);
  if (!base) return std::nullopt;
  Fields f{src};
  // Type RT_VERSION, then its first name (VS_VERSION_INFO is 1) and first language.
  auto type = resourceEntry(f, *base, kRtVersion);
  if (!type || !(*type & kHighBit)) return std::nullopt;
  // Targets are offsets from the resource section's start, with the subdirectory bit masked off.
  // Name id 1 is preferred, and the first name is the fallback.
  auto name = resourceEntry(f, *base + (*type & ~kHighBit), 1);
  if (!name) name = resourceEntry(f, *base + (*type & ~kHighBit), std::nullopt);
  if (!name || !(*name & kHighBit)) return std::nullopt;
  auto lang = resourceEntry(f, *base + (*name & ~kHighBit), std::nullopt);
  // The language level must end in a data entry holding the data's RVA and size. That RVA is
  // mapped through the sections like any other.
  if (!lang || (*lang & kHighBit)) return std::nullopt;
  uint64_t entry = *base + *lang;
  uint32_t dataRva = f.u32(entry), dataSize = f.u32(entry + 4);
  if (!f.ok || dataSize == 0) return std::nullopt;
  auto at = peOffset(*h, dataRva, dataSize);
  if (!at) return std::nullopt;
  return Extent{*at, dataSize};
}

// ---- ELF ----

constexpr uint16_t kEtExec = 2, kEtDyn = 3;
constexpr uint32_t kPtInterp = 3, kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xFFFF, kPnXnum = 0xFFFF;

struct ElfSection {
  uint32_t name = 0, type = 0;
  uint64_t offset = 0, size = 0;
};

struct ElfHeaders {
  ImageInfo info;
  std::vector<ElfSection> sections;
  uint32_t nameTable = 0;
};

Result<ElfHeaders> readElfHeaders(const ByteSource& src) {
  unsigned char ident[16];
  // ident[4] is the class (1 for 32-bit, 2 for 64-bit) and ident[5] the byte order (1 little, 2
  // big).
  if (!src.read(0, ident, sizeof ident) || std::memcmp(ident, "\x7f" "ELF", 4) != 0) return fail(CommonErrc::invalidAnswer, "not an ELF file");
  if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return fail(CommonErrc::invalidAnswer, "unknown ELF class");
  ElfHeaders h;
  bool is64 = ident[4] == 2;
  Fields f{src, ident[5] == 1};
  h.info.kind = {ImageFormat::Elf, f.u16(18), is64, f.littleEndian};
  uint16_t type = f.u16(16);
  uint64_t entry = f.word(24, is64);
  uint64_t phoff = f.word(is64 ? 32 : 28, is64), shoff = f.word(is64 ? 40 : 32, is64);
  uint64_t at = is64 ? 54 : 42;
  uint64_t phentsize = f.u16(at), phnum = f.u16(at + 2), shentsize = f.u16(at + 4), shnum = f.u16(at + 6);
  uint32_t shstrndx = f.u16(at + 8);
  if (!f.ok) return fail(CommonErrc::invalidAnswer, "truncated ELF header");
  // Counts too large for the header live in the first section header.
  if (shoff && (shnum == 0 || shstrndx == kShnXindex || phnum == kPnXnum)) {
    uint64_t first = shoff;
    // Section 0 holds the overflowed values: sh_size for the section count, sh_link for the name
    // table index and sh_info for the program header count.
    if (shnum == 0) shnum = f.word(first + (is64 ? 32 : 20), is64);
    if (shstrndx == kShnXindex) shstrndx = f.u32(first + (is64 ? 40 : 24));
    if (phnum == kPnXnum) phnum = f.u32(first + (is64 ? 44 : 28));
  }
  if (!f.ok) return fail(CommonErrc::invalidAnswer, "truncated ELF section headers");
  // Entry sizes below the standard header sizes are refused, so later field reads fall inside each
  // entry. A count above the file size cannot fit.
  if ((phnum && phentsize < (is64 ? 56u : 32u)) || (shnum && shentsize < (is64 ? 64u : 40u)) ||
      shnum > src.size() || phnum > src.size()) {
    return fail(CommonErrc::invalidAnswer, "malformed ELF header");
  }
  if (phnum && !within(phoff, phnum * phentsize, src.size())) return fail(CommonErrc::invalidAnswer, "truncated ELF file (program headers)");
  if (shnum && !within(shoff, shnum * shentsize, src.size())) return fail(CommonErrc::invalidAnswer, "truncated ELF file (section headers)");
  bool hasInterpreter = false;
  // Every segment's file bytes must lie in the file. A PT_INTERP segment names a dynamic loader.
  for (uint64_t i = 0; i < phnum; ++i) {
    uint64_t p = phoff + i * phentsize;
    uint32_t ptype = f.u32(p);
    uint64_t offset = f.word(p + (is64 ? 8 : 4), is64), filesz = f.word(p + (is64 ? 32 : 16), is64);
    if (!f.ok || !within(offset, filesz, src.size())) return fail(CommonErrc::invalidAnswer, "truncated ELF file (segment data)");
    hasInterpreter |= ptype == kPtInterp;
  }
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t s = shoff + i * shentsize;
    ElfSection sec{f.u32(s), f.u32(s + 4), f.word(s + (is64 ? 24 : 16), is64), f.word(s + (is64 ? 32 : 20), is64)};
    if (!f.ok) return fail(CommonErrc::invalidAnswer, "truncated ELF section headers");
    // SHT_NOBITS sections occupy no file bytes, so only their headers are checked.
    if (sec.type != kShtNobits && !within(sec.offset, sec.size, src.size())) {
      return fail(CommonErrc::invalidAnswer, "truncated ELF file (section data)");
    }
    h.sections.push_back(sec);
  }
  h.nameTable = shstrndx;
  // For example, a shared library is ET_DYN without PT_INTERP and is not a program, while a
  // position-independent executable has PT_INTERP and is one. An entry of 0 is never a program.
  h.info.isProgram = entry != 0 && (type == kEtExec || (type == kEtDyn && hasInterpreter));
  return h;
}

std::optional<Extent> elfVersionResource(const ByteSource& src) {
  auto h = readElfHeaders(src);
  if (!h || h->nameTable >= h->sections.size()) return std::nullopt;
  const ElfSection& names = h->sections[h->nameTable];
  for (const auto& s : h->sections) {
    if (s.type == kShtNobits || s.name >= names.size) continue;
    // The name with its terminating NUL.
    char name[kVersionSectionName.size() + 1];
    // Comparing the terminating NUL too means a longer name such as ".version_resource2" does not
    // match. A name running past the string table is skipped.
    if (names.size - s.name < sizeof name || !src.read(names.offset + s.name, name, sizeof name)) continue;
    if (std::string_view(name, sizeof name) == std::string_view(kVersionSectionName.data(), sizeof name)) {
      return Extent{s.offset, s.size};
    }
  }
  return std::nullopt;
}

bool startsWith(const ByteSource& src, std::string_view magic) {
  char b[4] = {};
  return magic.size() <= sizeof b && src.read(0, b, magic.size()) && std::string_view(b, magic.size()) == magic;
}

}  // namespace

// Machine holds the PE or ELF code for the architecture this build targets. On an unlisted ELF
// architecture it stays 0.
ImageKind hostImageKind() {
  ImageKind k;
#if defined(_WIN32)
  k.format = ImageFormat::Pe;
#if defined(_M_X64) || defined(__x86_64__)
  k.machine = 0x8664;
#elif defined(_M_ARM64) || defined(__aarch64__)
  k.machine = 0xAA64;
#else
  k.machine = 0x014C;
#endif
#else
  k.format = ImageFormat::Elf;
#if defined(__x86_64__)
  k.machine = 62;
#elif defined(__aarch64__)
  k.machine = 183;
#elif defined(__i386__)
  k.machine = 3;
#elif defined(__arm__)
  k.machine = 40;
#elif defined(__riscv)
  k.machine = 243;
#endif
#endif
  k.is64 = sizeof(void*) == 8;
  k.littleEndian = std::endian::native == std::endian::little;
  return k;
}

Result<ImageInfo> inspectImage(const ByteSource& bytes) {
  if (startsWith(bytes, "MZ")) {
    auto h = readPeHeaders(bytes);
    if (!h) return std::unexpected(h.error());
    return h->info;
  }
  if (startsWith(bytes, "\x7f" "ELF")) {
    auto h = readElfHeaders(bytes);
    if (!h) return std::unexpected(h.error());
    return h->info;
  }
  return fail(CommonErrc::invalidAnswer, "neither a PE nor an ELF file");
}

std::optional<Extent> findVersionResource(const ByteSource& bytes) {
  if (startsWith(bytes, "MZ")) return peVersionResource(bytes);
  if (startsWith(bytes, "\x7f" "ELF")) return elfVersionResource(bytes);
  return std::nullopt;
}

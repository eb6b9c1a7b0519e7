/*
 * Reads the version record of an ELF file from disk and works out the folders a program uses.
 * ReadFromFile checks the ELF identification, lets FindSection locate the named section in the
 * 32-bit or 64-bit layout, and gives its bytes to Parse, which fills the list that Query searches.
 * Each of these stages answers nullopt for input it can't use, so a damaged file reads like one
 * without a record. The folder functions stand apart and rest on /proc/self/exe and TELQUIN_HOME.
 */
#include "file_version.h"

#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace telquin {
namespace {

constexpr char kSectionName[] = ".telquin.version";
constexpr char kMagic[] = "TQVR1";

bool ReadAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
  // Clears the end-of-file or fail state of an earlier short read, which would make the next read
  // fail too.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

// Finds the section's bytes in a file of either ELF class.
template <typename Ehdr, typename Shdr>
std::optional<std::string> FindSection(std::ifstream& in, uint64_t file_size) {
  Ehdr header;
  if (!ReadAt(in, 0, &header, sizeof header))
    return std::nullopt;
  // The table is read as an array of Shdr, so the entry size must match exactly, and the name
  // table's index must lie inside it.
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum || header.e_shoff > file_size)
    return std::nullopt;
  std::vector<Shdr> sections(header.e_shnum);
  if (!ReadAt(in, header.e_shoff, sections.data(), sizeof(Shdr) * sections.size()))
    return std::nullopt;
  const Shdr& names = sections[header.e_shstrndx];
  // Offset first, then size against what is left, so no unsigned sum can wrap: in a file of 1000
  // bytes, offset 900 leaves 100, and a size of 200 is refused.
  if (names.sh_offset > file_size || names.sh_size > file_size - names.sh_offset)
    return std::nullopt;
  std::string name_table(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, name_table.data(), name_table.size()))
    return std::nullopt;
  for (const Shdr& section : sections) {
    if (section.sh_name >= name_table.size())
      continue;
    if (std::strcmp(name_table.c_str() + section.sh_name, kSectionName) != 0)
      continue;
    if (section.sh_type == SHT_NOBITS || section.sh_offset > file_size ||
        section.sh_size > file_size - section.sh_offset)
      return std::nullopt;
    std::string bytes(section.sh_size, '\0');
    if (!ReadAt(in, section.sh_offset, bytes.data(), bytes.size()))
      return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VersionRecord> VersionRecord::Parse(const std::string& bytes) {
  // The section may hold more than one record when static libraries with their
  // own records are linked in; the first one is the file's.
  if (bytes.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0)
    return std::nullopt;
  VersionRecord record;
  // The magic takes 6 bytes with its terminator. If A and 1 follow, each zero-terminated, the name
  // is at 6, the value at 8, and an empty name at 10 ends the record.
  size_t pos = sizeof kMagic;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string::npos)
      return std::nullopt;
    std::string name = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty())
      return record;
    end = bytes.find('\0', pos);
    if (end == std::string::npos)
      return std::nullopt;
    record.entries_.emplace_back(std::move(name), bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  // The bytes ran out before the empty name that closes a record, so it counts as cut off.
  return std::nullopt;
}

std::optional<VersionRecord> VersionRecord::ReadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  unsigned char ident[EI_NIDENT];
  // The headers are copied into structs without byte swapping, so only little-endian files are
  // taken.
  if (!ReadAt(in, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return std::nullopt;
  std::optional<std::string> bytes;
  if (ident[EI_CLASS] == ELFCLASS64)
    bytes = FindSection<Elf64_Ehdr, Elf64_Shdr>(in, size);
  else if (ident[EI_CLASS] == ELFCLASS32)
    bytes = FindSection<Elf32_Ehdr, Elf32_Shdr>(in, size);
  if (!bytes)
    return std::nullopt;
  return Parse(*bytes);
}

std::optional<VersionRecord> VersionRecord::OfThisProgram() {
  return ReadFromFile("/proc/self/exe");
}

std::optional<std::string> VersionRecord::Query(const std::string& path) const {
  for (const auto& [name, value] : entries_)
    if (name == path)
      return value;
  return std::nullopt;
}

std::string VersionText(int major, int minor, int revision) {
  // The widths are minimums: 1, 12, 12345 gives "1.12.12345".
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d.%04d", major, minor, revision);
  return text;
}

#ifndef TELQUIN_INSTALL_BINDIR
#define TELQUIN_INSTALL_BINDIR ""
#endif
#ifndef TELQUIN_INSTALL_HOME
#define TELQUIN_INSTALL_HOME "/var/lib/telquin"
#endif

std::string DefaultProgramFolder(const std::string& exe_folder) {
  const std::string bindir = TELQUIN_INSTALL_BINDIR;
  if (!bindir.empty() && exe_folder == bindir)
    return TELQUIN_INSTALL_HOME;
  return exe_folder;
}

std::string ProgramFolder() {
  // An empty TELQUIN_HOME counts as unset.
  if (const char* home = std::getenv("TELQUIN_HOME"); home != nullptr && *home != '\0')
    return home;
  return DefaultProgramFolder(ExecutableFolder());
}

std::string ExecutableFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return ".";
  std::string exe(path, static_cast<size_t>(length));
  size_t slash = exe.rfind('/');
  // /usr/bin/x gives /usr/bin; for /x the slash is at 0 and the cut would leave an empty string,
  // so the root is named.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace telquin

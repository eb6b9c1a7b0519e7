#pragma once
// Version records of program and component files: the ELF section
// ".telquin.version" that cmake/VersionRecord.cmake puts into every file we
// build, read back from the file on disk.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telquin {

class VersionRecord {
 public:
  // Reads the record of an ELF file; nullopt when the file can't be read, is not
  // ELF, or carries no record.
  static std::optional<VersionRecord> ReadFromFile(const std::string& path);
  // Parses the raw bytes of a record section; nullopt when they are not one.
  static std::optional<VersionRecord> Parse(const std::string& bytes);
  // The record of the running program.
  static std::optional<VersionRecord> OfThisProgram();

  // The value under a query path such as "\VarFileInfo\Translation" or
  // "\StringFileInfo\040904B0\FileVersion"; nullopt when absent.
  std::optional<std::string> Query(const std::string& path) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "M.mm.rrrr": major without leading zeros, minor as two digits, revision as
// four (2, 1, 1 give "2.01.0001").
std::string VersionText(int major, int minor, int revision);

// The folder of the running executable.
std::string ExecutableFolder();

// The program folder: where Telquin.log lives and the panel looks first for
// the server. TELQUIN_HOME when set; for a program installed in the system's
// bindir (which nobody may write) /var/lib/telquin; else ExecutableFolder().
std::string ProgramFolder();

// ProgramFolder() without TELQUIN_HOME, for a program in exe_folder.
std::string DefaultProgramFolder(const std::string& exe_folder);

}  // namespace telquin

/*
 * Builds version texts for the panel and for other files. The panel's numbers come from the
 * running program's own record and go through PanelVersionText for checking and padding. For
 * another file, GetFileVersionText tries a list of paths in order, takes the first version record
 * it can read, and uses that record's translation key to look up the version string. A missing
 * record or translation ends as "Unknown" rather than as an error.
 */
#include "versions.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "app_error.h"
#include "file_version.h"

#ifndef TELQUIN_PRIVATE_LIBDIR
#define TELQUIN_PRIVATE_LIBDIR ""
#endif
#ifndef TELQUIN_INSTALL_BINDIR
#define TELQUIN_INSTALL_BINDIR ""
#endif
#ifndef TELQUIN_LIBRARY_ARCHITECTURE
#define TELQUIN_LIBRARY_ARCHITECTURE ""
#endif

namespace telquin {
namespace {

// An empty folder leaves the bare name, a path relative to the current directory, so a failed
// CurrentDirectory still gives a usable candidate.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty())
    return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The first translation key in upper-case hex, padded to 8 digits; nullopt
// when the record lists none.
std::optional<std::string> FirstTranslationKey(const VersionRecord& record) {
  std::optional<std::string> list = record.Query("\\VarFileInfo\\Translation");
  if (!list)
    return std::nullopt;
  size_t start = list->find_first_not_of(' ');
  if (start == std::string::npos)
    return std::nullopt;
  // When no blank follows the key, the count is huge and substr simply stops at the end of the
  // list.
  std::string key = list->substr(start, list->find(' ', start) - start);
  if (key.size() > 8 || !std::all_of(key.begin(), key.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      }))
    return std::nullopt;
  for (char& c : key)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A seven-digit "40904b0" becomes "040904B0". The length check above keeps 8 - key.size() from
  // wrapping below zero.
  return std::string(8 - key.size(), '0') + key;
}

// A value of the string table: its text up to the first NUL, at most 127
// characters; "" when absent.
std::string GetVersionString(const VersionRecord& record, const std::string& key,
                             const std::string& value_name) {
  std::optional<std::string> value = record.Query("\\StringFileInfo\\" + key + "\\" + value_name);
  if (!value)
    return "";
  std::string text = value->substr(0, value->find('\0'));
  return text.substr(0, 127);
}

}  // namespace

std::string PanelVersionText(int major, int minor, int revision) {
  if (major < 0 || major > 99 || minor < 0 || minor > 99 || revision < 0 || revision > 9999)
    throw AppError(kOverflow, "version " + std::to_string(major) + "." + std::to_string(minor) +
                                  " revision " + std::to_string(revision) +
                                  " is outside 0-99.0-99 revision 0-9999");
  // The added 100000000 fixes the length at nine digits, so each field sits at a known place: 3, 7
  // and 42 give 103070042, cut into "03", "07" and "0042", and stoi drops the major's leading zero
  // for "3.07.0042". The largest value, 199999999, fits in 32 bits.
  const int32_t n = major * 1000000 + minor * 10000 + revision + 100000000;
  const std::string s = std::to_string(n);
  return std::to_string(std::stoi(s.substr(1, 2))) + "." + s.substr(3, 2) + "." + s.substr(5);
}

std::string OwnVersionText() {
  std::optional<VersionRecord> own = VersionRecord::OfThisProgram();
  if (!own)
    return "Unknown";
  int numbers[3];
  const char* names[3] = {"Major", "Minor", "Revision"};
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> text = own->Query(std::string("\\Numbers\\") + names[i]);
    // At most nine digits keep stoi within int. A number that passes here can still be outside the
    // ranges of PanelVersionText, which then throws.
    if (!text || text->empty() || text->size() > 9 ||
        text->find_first_not_of("0123456789") != std::string::npos)
      return "Unknown";
    numbers[i] = std::stoi(*text);
  }
  return PanelVersionText(numbers[0], numbers[1], numbers[2]);
}

std::vector<std::string> SystemLibraryFolders() {
  std::vector<std::string> folders;
  // Where the package puts the components and the server, before the
  // system's own library folders.
  for (const char* installed : {TELQUIN_PRIVATE_LIBDIR, TELQUIN_INSTALL_BINDIR})
    if (*installed != '\0')
      folders.push_back(installed);
  folders.push_back("/usr/local/lib");
  const std::string arch = TELQUIN_LIBRARY_ARCHITECTURE;
  if (!arch.empty())
    folders.push_back("/usr/lib/" + arch);
  folders.push_back("/usr/lib");
  return folders;
}

std::string GetFileVersionText(const std::string& file_name, const std::string& program_folder,
                               const std::vector<std::string>& system_folders) {
  std::vector<std::string> candidates = {JoinPath(program_folder, file_name),
                                         JoinPath(CurrentDirectory(), file_name)};
  for (const std::string& folder : system_folders)
    candidates.push_back(JoinPath(folder, file_name));

  std::optional<VersionRecord> record;
  // The first readable record ends the search even if it turns out to have no translation; later
  // folders are then not tried.
  for (const std::string& path : candidates) {
    record = VersionRecord::ReadFromFile(path);
    if (record)
      break;
  }
  if (!record)
    return "Unknown";
  std::optional<std::string> key = FirstTranslationKey(*record);
  if (!key)
    return "Unknown";
  std::string result = GetVersionString(*record, *key, "FileVersion");
  // One dot means two parts: "5.12" becomes "5.12.0000", while "5.12.3" and an empty text stay as
  // they are.
  if (std::count(result.begin(), result.end(), '.') == 1)
    result += ".0000";
  return result;
}

}  // namespace telquin

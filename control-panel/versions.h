#pragma once
// Version texts of the About tab: the panel's own from its version numbers,
// the other files' from the version records they carry.

#include <string>
#include <vector>

namespace telquin {

// File names the panel looks for, as they are built on this platform.
inline constexpr char kServerFileName[] = "TelquinSrv";
inline constexpr char kImageControlFileName[] = "libtelquin_imaging.so";
inline constexpr char kFaxControlFileName[] = "libtelquin_fax.so";

// "M.mm.rrrr" through the nine-digit number major*1000000 + minor*10000 +
// revision + 100000000. Error 6 "Overflow" when a number is outside major 0
// to 99, minor 0 to 99, revision 0 to 9999.
std::string PanelVersionText(int major, int minor, int revision);

// The running program's own version text from the numbers of its version
// record; "Unknown" when it carries none.
std::string OwnVersionText();

// The folders searched after the program folder and the current directory:
// the installed private component folder and bindir, then the system's
// library folders.
std::vector<std::string> SystemLibraryFolders();

// The FileVersion text of the named file, in the language of its first
// translation entry, looked for in the program folder, the current
// directory, then each of system_folders. "Unknown" when no candidate carries
// a readable record or the record has no translation; "" when the record has
// no FileVersion. A version of exactly two parts gets ".0000".
std::string GetFileVersionText(const std::string& file_name, const std::string& program_folder,
                               const std::vector<std::string>& system_folders);

}  // namespace telquin

#pragma once
// INI files (job files, overlay layout files) with the profile rules the
// business programs expect: section and key names match without regard to
// case, blanks around names and values are trimmed, one pair of surrounding
// quotes is removed on read, the first match wins, ';' lines are comments.

#include <optional>
#include <string>
#include <string_view>

namespace telquin {

// Values longer than this are cut.
inline constexpr size_t kIniMaxValue = 8191;

// The value of key in section, or default_value when the file, section or key
// is missing or the value is empty (found then false).
std::string ReadIni(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& default_value, bool* found = nullptr);

// The same rules on INI text already read (one read, many keys).
std::string IniValue(std::string_view bytes, const std::string& section, const std::string& key,
                     const std::string& default_value, bool* found = nullptr);

// `bytes` with key in section set to value, by the rules of WriteIni;
// nullopt for a section or key name that can't be written.
std::optional<std::string> IniWithValue(std::string_view bytes, const std::string& section,
                                        const std::string& key, const std::string& value);

// Sets key in section to value (unchanged, "" allowed), creating the file,
// section and key as needed; every other line stays as it was. The file is
// replaced atomically. Failures are ignored.
void WriteIni(const std::string& path, const std::string& section, const std::string& key,
              const std::string& value);

}  // namespace telquin

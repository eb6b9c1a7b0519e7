#pragma once
// The .reg text form ("Windows Registry Editor Version 5.00"): what
// telquin-reg exports and imports, and how it names keys and shows values.

#include <optional>
#include <string>
#include <vector>

#include "registry_store.h"

namespace telquin {

// "HKEY_LOCAL_MACHINE\SOFTWARE\..." or "HKLM\SOFTWARE\..." (root in any
// case) to its root and key path; nullopt with *error for any other root.
std::optional<std::pair<RegRoot, std::string>> ParseKeyName(const std::string& full_name,
                                                            std::string* error);

// The full name of a key as .reg files write it.
std::string FullKeyName(RegRoot root, const std::string& key_path);

// A value as text for a person: strings up to their first NUL, a DWORD in
// decimal (as the programs read it), a multi-string one string per line,
// anything else as hex bytes.
std::string ValueDisplayText(const RegRawValue& value);

// The .reg text of the keys (header first). Values whose name cannot stand on
// one line are left out and named in *skipped.
std::string FormatRegFile(RegRoot root, const std::vector<RegKeyListing>& keys,
                          std::vector<std::string>* skipped);

// The changes a .reg text asks for, in file order: keys, values, "=-"
// deletions, "[-KEY]" tree deletions. A UTF-16 file (with its byte-order
// mark, as Windows writes them) is read as UTF-8. nullopt with *error
// ("line N: ...") on the first fault; nothing is applied then.
std::optional<std::vector<RegChange>> ParseRegFile(const std::string& bytes, std::string* error);

}  // namespace telquin

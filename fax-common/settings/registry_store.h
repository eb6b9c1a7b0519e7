#pragma once
// Raw access to the registry database under the setting routines: typed
// values as bytes, keys, deletion and listing. The setting routines and the
// administrator's tool share it; both see the same rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace telquin {

// One stored value: its name as first written, its registry type number and
// its data bytes exactly as stored (a REG_SZ carries its trailing NUL).
struct RegRawValue {
  std::string name;
  int32_t type = kRegSz;
  std::string data;
};

// One key with the values it holds, for listings.
struct RegKeyListing {
  std::string path;  // as first created
  std::vector<RegRawValue> values;
};

// "SOFTWARE\\A\\\\B\\" -> "SOFTWARE\\A\\B": empty parts dropped.
std::string NormalizeKeyPath(const std::string& key_path);

// The registry name of a root ("HKEY_LOCAL_MACHINE").
const char* RegRootName(RegRoot root);

// Every operation below works on the database at RegistryPath() as it stands
// at the call. Failures return false / nullopt and leave a message naming what
// failed in *error when error is not null.

// The value, or nullopt when it is absent or the store cannot be read (the two
// are told apart by *error, which stays empty for an absent value).
std::optional<RegRawValue> RegGetRaw(RegRoot root, const std::string& key_path,
                                     const std::string& value_name, std::string* error = nullptr);

// Stores data with the given type, creating the key path with its parents.
bool RegSetRaw(RegRoot root, const std::string& key_path, const std::string& value_name,
               int32_t type, const std::string& data, std::string* error = nullptr);

// One change of a batch.
struct RegChange {
  enum Action { kSetValue, kDeleteValue, kCreateKey, kDeleteTree };
  Action action = kSetValue;
  RegRoot root = RegRoot::kLocalMachine;
  std::string key_path;
  std::string value_name;  // kSetValue, kDeleteValue
  int32_t type = kRegSz;   // kSetValue
  std::string data;        // kSetValue
};

// Applies all changes in one transaction: all of them, or none. Setting a
// value creates its key path; deleting a tree removes the key, its values and
// every key below it.
bool RegApply(const std::vector<RegChange>& changes, std::string* error = nullptr);

// Creates the key path with its parents (no value).
bool RegCreateKey(RegRoot root, const std::string& key_path, std::string* error = nullptr);

// Removes one value; *existed tells whether there was one.
bool RegDeleteValue(RegRoot root, const std::string& key_path, const std::string& value_name,
                    bool* existed, std::string* error = nullptr);

// True when the key exists (created by a write or by RegCreateKey).
bool RegKeyExists(RegRoot root, const std::string& key_path, std::string* error = nullptr);

// The key and all keys below it, parents before children, each with its
// values; an empty key_path lists the whole root. nullopt on failure.
std::optional<std::vector<RegKeyListing>> RegListTree(RegRoot root, const std::string& key_path,
                                                      std::string* error = nullptr);

}  // namespace telquin

#pragma once
// The settings store both fax programs share: a registry model (root, key
// path, value name, typed data) kept in one SQLite database, and the setting
// routines on the product key above it.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace telquin {

enum class RegRoot { kLocalMachine };  // HKEY_LOCAL_MACHINE

// Kinds accepted by RegWriteValue.
enum RegKind { kRegString = 0, kRegDword = 1 };

// Value types as the registry numbers them; other numbers are kept as given.
enum RegType : int32_t {
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDwordType = 4,
  kRegMultiSz = 7,
};

// Text, or the number of a REG_DWORD value.
using RegValue = std::variant<std::string, int32_t>;

// True exactly when the key exists and holds the named value (any type).
bool RegValueExists(RegRoot root, const std::string& key_path, const std::string& value_name);

// Text for REG_SZ (up to its first NUL), the number for REG_DWORD, "" for any
// other type and on any failure.
RegValue RegReadValue(RegRoot root, const std::string& key_path, const std::string& value_name);

// kind 0: the value trimmed of blanks, stored as REG_SZ; kind 1: the value as
// a 32-bit integer, stored as REG_DWORD; other kinds write nothing. Creates the
// key path with all its parents. Failures change nothing and report nothing.
void RegWriteValue(RegRoot root, const std::string& key_path, const std::string& value_name,
                   const std::string& value, int kind);

// The value as text (decimal for a DWORD).
std::string RegValueText(const RegValue& v);

// "SOFTWARE\<company>\<product>\<section>" for the running program.
std::string ProductKeyPath(const std::string& section);

// The setting, or default_value when it is absent (never when it is empty).
std::string ReadSetting(const std::string& section, const std::string& name,
                        const std::string& default_value);

// Stores the value, trimmed of blanks, as a string value.
void WriteSetting(const std::string& section, const std::string& name, const std::string& value);
void WriteSetting(const std::string& section, const std::string& name, const char* value);
// "True" or "False".
void WriteSetting(const std::string& section, const std::string& name, bool value);
// Decimal text.
void WriteSetting(const std::string& section, const std::string& name, int value);
void WriteSetting(const std::string& section, const std::string& name, long value);

// Only the exact text "True" is true.
bool ToBoolean(const std::string& value);

// The shared settings as the programs work with them.
struct CurrentSettings {
  std::string left_margin, top_margin, cpi, wide_cpi, lpi, font, run_directory, fax_id,
      fax_init_string;
  bool stopped = false;
  bool detailed_logging = false;
};

// The process-wide current settings.
CurrentSettings& Settings();

// Refreshes Settings() from the store; writes nothing.
void LoadSettings();

// The store's file: TELQUIN_REGISTRY, or /var/lib/telquin/registry.db.
std::string RegistryPath();

// Where no TELQUIN_FAXDB names the fax store, the setting RunInfo /
// "Fax Store" (e.g. a postgresql:// location of a shared queue) does: it is
// put in TELQUIN_FAXDB for the fax controls the program makes next.
void UseFaxStoreSetting();

// How long a stopping server lets the calls under way finish before it
// hangs them up: TELQUIN_STOP_GRACE, else the setting RunInfo / "Stop Grace",
// in whole seconds from 0 to kMaxStopGraceSeconds; anything else gives the
// default.
inline constexpr int kDefaultStopGraceSeconds = 120;
inline constexpr int kMaxStopGraceSeconds = 600;
std::chrono::seconds StopGrace();
// Whether a text is such a number of seconds.
bool IsStopGraceText(const std::string& text);
// How long a stop must be waited for: the grace, time for the calls cut at
// its end to hang up and be recorded, and the deliveries under way.
std::chrono::seconds StopWait();

}  // namespace telquin

/*
 * Reads and writes registry values as text or numbers and builds the program's own settings on
 * them. Reads go through RegGetRaw and then Decode; writes end in RegSetRaw with the bytes laid
 * out as Decode expects them. The named settings sit under one product key, whose path depends on
 * the version record of the running program. LoadSettings copies a fixed group of them into the
 * object Settings() returns, so later registry changes show there only after another LoadSettings,
 * while ReadSetting asks the store at each call.
 */
#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "app_error.h"
#include "file_version.h"
#include "registry_store.h"

namespace telquin {
namespace {

// Only the space character is trimmed; tabs stay. Text of nothing but spaces becomes empty.
std::string TrimSpaces(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Text to a 32-bit integer the way the run time converts it: blanks around
// it allowed, decimals rounded half to even, "&H" hex and "&O" octal; no
// number is a type mismatch, too large a number an overflow.
int32_t ToLong(const std::string& value) {
  std::string text = value;
  size_t first = text.find_first_not_of(" \t");
  size_t last = text.find_last_not_of(" \t");
  if (first == std::string::npos)
    throw AppError(kTypeMismatch);
  text = text.substr(first, last - first + 1);
  // A bare "&H" is too short for this branch and fails below as a number without digits.
  if (text.size() > 2 && text[0] == '&' &&
      (text[1] == 'H' || text[1] == 'h' || text[1] == 'O' || text[1] == 'o')) {
    int base = (text[1] == 'H' || text[1] == 'h') ? 16 : 8;
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(text.c_str() + 2, &end, base);
    if (*end != '\0' || text[2] == '-' || text[2] == '+')
      throw AppError(kTypeMismatch);
    // "&HFFFFFFFF" still fits and becomes -1; "&H100000000" is an overflow.
    if (errno == ERANGE || number > 0xFFFFFFFFull)
      throw AppError(kOverflow);
    // Hex literals up to 32 bits are the bit pattern of a Long.
    return static_cast<int32_t>(static_cast<uint32_t>(number));
  }
  // Only plain decimal notation; strtod would also take "inf", "nan" and hex.
  size_t i = 0;
  if (text[i] == '+' || text[i] == '-')
    ++i;
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." or a
  // lone sign does not.
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i, ++digits;
  }
  if (digits == 0)
    throw AppError(kTypeMismatch);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-'))
      ++j;
    size_t exponent_digits = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
      ++j, ++exponent_digits;
    // strtod would read "1e" as 1 and stop before the "e"; here it is a type mismatch.
    if (exponent_digits == 0)
      throw AppError(kTypeMismatch);
    i = j;
  }
  if (i != text.size())
    throw AppError(kTypeMismatch);
  double number = std::strtod(text.c_str(), nullptr);
  double rounded = std::nearbyint(number);  // default rounding mode: half to even
  // The range is tested after rounding and before the cast, which is undefined for a double that
  // does not fit: 2147483647.4 passes, 2147483647.5 rounds to 2147483648 and overflows. "1e999"
  // arrives as infinity and overflows too.
  if (!std::isfinite(rounded) || rounded < std::numeric_limits<int32_t>::min() ||
      rounded > std::numeric_limits<int32_t>::max())
    throw AppError(kOverflow);
  return static_cast<int32_t>(rounded);
}

RegValue Decode(const RegRawValue& raw) {
  switch (raw.type) {
    case kRegSz: {
      size_t nul = raw.data.find('\0');
      return nul == std::string::npos ? raw.data : raw.data.substr(0, nul);
    }
    case kRegDwordType: {
      // A stored DWORD longer than 4 bytes does not fit the caller's buffer.
      if (raw.data.size() > 4)
        return std::string();
      // Lowest byte first; missing high bytes count as zero. The two bytes 10 27 (hex) give 0x2710
      // = 10000, and no bytes at all give 0.
      uint32_t number = 0;
      for (size_t i = 0; i < raw.data.size(); ++i)
        number |= static_cast<uint32_t>(static_cast<unsigned char>(raw.data[i])) << (8 * i);
      return static_cast<int32_t>(number);
    }
    // Other types read as empty text, so for ReadSetting such a value counts as present and its
    // default is not used.
    default:
      return std::string();
  }
}

struct ProductNames {
  std::string company = "Orbiston";
  std::string product = "Telquin";
};

// Worked out once, at the first call, and kept for the life of the process. Without a version
// record the built-in names stay.
const ProductNames& OwnProductNames() {
  static const ProductNames names = [] {
    ProductNames result;
    std::optional<VersionRecord> record = VersionRecord::OfThisProgram();
    if (!record)
      return result;
    std::string translation = record->Query("\\VarFileInfo\\Translation").value_or("040904B0");
    // Keeps the part before the first blank; without a blank, find gives npos and the whole text
    // stays.
    translation = translation.substr(0, translation.find(' '));
    std::string base = "\\StringFileInfo\\" + translation + "\\";
    std::string company = record->Query(base + "CompanyName").value_or("");
    std::string product = record->Query(base + "ProductName").value_or("");
    // An empty name would leave an empty level in the path ProductKeyPath builds, so the default
    // stays in force.
    if (!company.empty())
      result.company = company;
    if (!product.empty())
      result.product = product;
    return result;
  }();
  return names;
}

}  // namespace

bool RegValueExists(RegRoot root, const std::string& key_path, const std::string& value_name) {
  return RegGetRaw(root, key_path, value_name).has_value();
}

// An absent value, an unreadable store and a stored empty string all come back as empty text.
RegValue RegReadValue(RegRoot root, const std::string& key_path, const std::string& value_name) {
  std::optional<RegRawValue> raw = RegGetRaw(root, key_path, value_name);
  if (!raw)
    return std::string();
  return Decode(*raw);
}

// A kind other than kRegString and kRegDword stores nothing. For a DWORD, ToLong throws on bad
// text before the store is touched.
void RegWriteValue(RegRoot root, const std::string& key_path, const std::string& value_name,
                   const std::string& value, int kind) {
  if (kind == kRegString) {
    std::string data = TrimSpaces(value);
    data.push_back('\0');
    RegSetRaw(root, key_path, value_name, kRegSz, data);
  } else if (kind == kRegDword) {
    // Negative numbers keep their bit pattern: "-1" is stored as four FF bytes, which Decode turns
    // back into -1.
    uint32_t number = static_cast<uint32_t>(ToLong(value));
    std::string data(4, '\0');
    for (size_t i = 0; i < 4; ++i)
      data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    RegSetRaw(root, key_path, value_name, kRegDwordType, data);
  }
}

std::string RegValueText(const RegValue& v) {
  if (const int32_t* number = std::get_if<int32_t>(&v))
    return std::to_string(*number);
  return std::get<std::string>(v);
}

std::string ProductKeyPath(const std::string& section) {
  const ProductNames& names = OwnProductNames();
  return "SOFTWARE\\" + names.company + "\\" + names.product + "\\" + section;
}

// The default stands in only when RegGetRaw gives no value; a stored empty string is returned as
// it is.
std::string ReadSetting(const std::string& section, const std::string& name,
                        const std::string& default_value) {
  // One query serves as both the existence test and the read.
  std::optional<RegRawValue> raw = RegGetRaw(RegRoot::kLocalMachine, ProductKeyPath(section), name);
  if (!raw)
    return default_value;
  return RegValueText(Decode(*raw));
}

void WriteSetting(const std::string& section, const std::string& name, const std::string& value) {
  RegWriteValue(RegRoot::kLocalMachine, ProductKeyPath(section), name, value, kRegString);
}

// Without this overload a string literal would convert to bool rather than to std::string, and
// "abc" would be stored as "True".
void WriteSetting(const std::string& section, const std::string& name, const char* value) {
  WriteSetting(section, name, std::string(value != nullptr ? value : ""));
}

void WriteSetting(const std::string& section, const std::string& name, bool value) {
  WriteSetting(section, name, std::string(value ? "True" : "False"));
}

void WriteSetting(const std::string& section, const std::string& name, int value) {
  WriteSetting(section, name, std::to_string(value));
}

void WriteSetting(const std::string& section, const std::string& name, long value) {
  WriteSetting(section, name, std::to_string(value));
}

// Exact match with what the bool overload of WriteSetting stores; "true" and "1" count as false.
bool ToBoolean(const std::string& value) {
  return value == "True";
}

CurrentSettings& Settings() {
  static CurrentSettings settings;
  return settings;
}

void LoadSettings() {
  CurrentSettings& s = Settings();
  s.left_margin = ReadSetting("Defaults", "Left Margin", ".25");
  s.top_margin = ReadSetting("Defaults", "Top Margin", ".5");
  s.cpi = ReadSetting("Defaults", "CPI", "9.5");
  s.wide_cpi = ReadSetting("Defaults", "WideCPI", "16");
  s.lpi = ReadSetting("Defaults", "LPI", "6");
  s.font = ReadSetting("Defaults", "Font", "Lucida Console");
  s.run_directory = ReadSetting("RunInfo", "Run Directory", "");
  s.fax_id = ReadSetting("RunInfo", "FaxID", "");
  s.fax_init_string = ReadSetting("RunInfo", "FaxInitString", "");
  s.stopped = ToBoolean(ReadSetting("Control", "StopTimer", "False"));
  s.detailed_logging = ToBoolean(ReadSetting("Control", "DetailedLogging", "False"));
}

// A non-empty environment variable wins over the registry. setenv must not run while other threads
// use getenv, so call this before they start. Its last argument, 1, lets the setting replace a
// variable that exists but is empty.
void UseFaxStoreSetting() {
  const char* given = getenv("TELQUIN_FAXDB");
  if (given != nullptr && *given != '\0')
    return;
  const std::string location = ReadSetting("RunInfo", "Fax Store", "");
  if (!location.empty())
    setenv("TELQUIN_FAXDB", location.c_str(), 1);
}

// At most four digits, so std::stoi cannot overflow here or in StopGrace.
bool IsStopGraceText(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoi(text) <= kMaxStopGraceSeconds;
}

// The environment goes before the registry. Text that fails the check gives the default and is not
// clamped; a bad environment value does not fall back to the registry setting.
std::chrono::seconds StopGrace() {
  std::string text;
  if (const char* given = getenv("TELQUIN_STOP_GRACE"); given != nullptr && *given != '\0')
    text = given;
  else
    text = ReadSetting("RunInfo", "Stop Grace", std::to_string(kDefaultStopGraceSeconds));
  return std::chrono::seconds(IsStopGraceText(text) ? std::stoi(text) : kDefaultStopGraceSeconds);
}

std::chrono::seconds StopWait() {
  // A Class 1 hang-up takes a few seconds, a store write may wait for a
  // lock, and the deliveries under way get up to 30 s after the calls.
  return StopGrace() + std::chrono::seconds(60);
}

}  // namespace telquin

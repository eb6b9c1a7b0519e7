// telquin-reg: look at and change the settings store that TelquinSrv and
// Telquin share, in the registry's own terms.

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_version.h"
#include "reg_file.h"
#include "registry_store.h"

namespace {

using telquin::RegRawValue;
using telquin::RegRoot;

// Exit codes: 0 done, 1 the value or key is absent, 2 bad use or a store fault.
constexpr int kDone = 0;
constexpr int kAbsent = 1;
constexpr int kFailed = 2;

constexpr const char* kUsage =
    "Usage: telquin-reg get KEY NAME\n"
    "       telquin-reg set KEY NAME VALUE [--type REG_SZ|REG_DWORD|REG_EXPAND_SZ|REG_MULTI_SZ]\n"
    "       telquin-reg delete KEY NAME\n"
    "       telquin-reg export [KEY]\n"
    "       telquin-reg import FILE\n"
    "       telquin-reg --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Shows and changes the settings store that TelquinSrv and Telquin share.\n"
    "\n"
    "KEY is a full key name such as HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbiston\\Telquin\\RunInfo\n"
    "(HKLM may stand for HKEY_LOCAL_MACHINE). Key and value names match without\n"
    "regard to case. NAME \"\" is the key's default value.\n"
    "\n"
    "  get     print the value as text (a DWORD in decimal); exit 1 when absent\n"
    "  set     store VALUE exactly as given, REG_SZ unless --type says otherwise;\n"
    "          REG_DWORD takes decimal or 0x hex, REG_MULTI_SZ separates strings by \\0\n"
    "  delete  remove the value; exit 1 when there was none\n"
    "  export  write the key (default: all keys) and everything below it to\n"
    "          standard output as a .reg file\n"
    "  import  apply a .reg file (FILE - reads standard input): all of it or,\n"
    "          on any fault, none of it\n"
    "\n"
    "The store is the file named by TELQUIN_REGISTRY, or /var/lib/telquin/registry.db.\n"
    "Exit status: 0 done, 1 value or key absent, 2 bad use or store fault.\n";

// Returns the exit code, so a command can report a fault and leave in one statement.
int Fail(const std::string& message) {
  std::cerr << "telquin-reg: " << message << "\n";
  return kFailed;
}

// For faults in the command line itself, hence the usage text after the message; the exit code is
// the same as for Fail.
int UsageError(const std::string& message) {
  std::cerr << "telquin-reg: " << message << "\n" << kUsage;
  return kFailed;
}

std::optional<std::pair<RegRoot, std::string>> Key(const std::string& name, std::string* error) {
  return telquin::ParseKeyName(name, error);
}

// Names must match exactly, capitals included. A type without a name here, such as binary data,
// can still enter the store through import.
std::optional<int32_t> TypeNamed(const std::string& name) {
  if (name == "REG_SZ")
    return telquin::kRegSz;
  if (name == "REG_EXPAND_SZ")
    return telquin::kRegExpandSz;
  if (name == "REG_DWORD")
    return telquin::kRegDwordType;
  if (name == "REG_MULTI_SZ")
    return telquin::kRegMultiSz;
  return std::nullopt;
}

// The bytes stored for VALUE of the given type; nullopt with *error when
// VALUE does not fit it.
std::optional<std::string> Encode(int32_t type, const std::string& value, std::string* error) {
  if (type == telquin::kRegDwordType) {
    const char* text = value.c_str();
    bool negative = text[0] == '-';
    // Hex is recognised only without a minus sign: "-0x10" is read as decimal, stops at the x and
    // is refused.
    bool hex = !negative && (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0);
    const char* digits = hex ? text + 2 : (negative ? text + 1 : text);
    char* end = nullptr;
    errno = 0;
    unsigned long long magnitude = std::strtoull(digits, &end, hex ? 16 : 10);
    // strtoull skips leading blanks and takes a sign of its own, so the first character must be a
    // digit: " 5", "+5" and "--5" all fail. "0x" with nothing after it fails on the empty digits.
    bool ok = *digits != '\0' && *end == '\0' && errno == 0 &&
              std::isxdigit(static_cast<unsigned char>(*digits)) && *digits != '+' &&
              *digits != '-';
    // One more is allowed below zero than a signed maximum would suggest, so that -2147483648,
    // with magnitude 0x80000000, still fits.
    uint64_t limit = negative ? 0x80000000ull : 0xFFFFFFFFull;
    if (!ok || magnitude > limit) {
      *error = "\"" + value + "\" is no REG_DWORD (decimal -2147483648 to 4294967295, or 0x hex)";
      return std::nullopt;
    }
    // Negating in 64 bits and keeping the low 32 gives two's complement: "-1" is stored as FF FF
    // FF FF, the same bytes as "4294967295", and get shows -1 for both.
    uint32_t number = static_cast<uint32_t>(negative ? (0 - magnitude) : magnitude);
    std::string data(4, '\0');
    for (size_t i = 0; i < 4; ++i)
      data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return data;
  }
  if (type == telquin::kRegMultiSz) {
    std::string data;
    size_t pos = 0;
    while (true) {
      // The separator is the two typed characters backslash and zero, since a command-line
      // argument cannot hold a real NUL. a\0b is stored as "a" NUL "b" NUL NUL, where the last NUL
      // closes the list.
      size_t separator = value.find("\\0", pos);
      data.append(value, pos, separator == std::string::npos ? std::string::npos : separator - pos);
      data += '\0';
      if (separator == std::string::npos)
        break;
      pos = separator + 2;
    }
    return data + '\0';
  }
  // Text is stored with its blanks, unlike RegWriteValue, which trims them; only the closing NUL
  // is added.
  return value + '\0';
}

int Get(const std::vector<std::string>& args) {
  if (args.size() != 2)
    return UsageError("get needs KEY and NAME");
  std::string error;
  auto key = Key(args[0], &error);
  if (!key)
    return UsageError(error);
  std::optional<RegRawValue> value = telquin::RegGetRaw(key->first, key->second, args[1], &error);
  // Tested before the value, because a store fault also leaves no value: a message means exit code
  // 2, its absence together with no value means 1.
  if (!error.empty())
    return Fail(error);
  if (!value) {
    std::cerr << "telquin-reg: no value \"" << args[1] << "\" under " << args[0] << "\n";
    return kAbsent;
  }
  std::cout << telquin::ValueDisplayText(*value) << "\n";
  return kDone;
}

// Key, type and VALUE are all checked before the single write, so a mistake in any of them leaves
// the store as it was.
int Set(const std::vector<std::string>& args, const std::string& type_name) {
  if (args.size() != 3)
    return UsageError("set needs KEY, NAME and VALUE");
  std::string error;
  auto key = Key(args[0], &error);
  if (!key)
    return UsageError(error);
  std::optional<int32_t> type = TypeNamed(type_name);
  if (!type)
    return UsageError("unknown type \"" + type_name +
                      "\" (REG_SZ, REG_DWORD, REG_EXPAND_SZ or REG_MULTI_SZ)");
  std::optional<std::string> data = Encode(*type, args[2], &error);
  if (!data)
    return UsageError(error);
  if (!telquin::RegSetRaw(key->first, key->second, args[1], *type, *data, &error))
    return Fail(error);
  return kDone;
}

int Delete(const std::vector<std::string>& args) {
  if (args.size() != 2)
    return UsageError("delete needs KEY and NAME");
  std::string error;
  auto key = Key(args[0], &error);
  if (!key)
    return UsageError(error);
  // Kept apart from the return value: false from the call is a store fault, while a successful
  // call that found nothing to remove ends with kAbsent.
  bool existed = false;
  if (!telquin::RegDeleteValue(key->first, key->second, args[1], &existed, &error))
    return Fail(error);
  if (!existed) {
    std::cerr << "telquin-reg: no value \"" << args[1] << "\" under " << args[0] << "\n";
    return kAbsent;
  }
  return kDone;
}

int Export(const std::vector<std::string>& args) {
  if (args.size() > 1)
    return UsageError("export takes at most one KEY");
  std::string error;
  // The empty path stands for the whole tree and is what remains when no KEY is given.
  std::pair<RegRoot, std::string> key{RegRoot::kLocalMachine, ""};
  if (!args.empty()) {
    auto parsed = Key(args[0], &error);
    if (!parsed)
      return UsageError(error);
    key = *parsed;
    // Asked only for a named KEY, so that a missing one ends with kAbsent and a message instead of
    // going on to the listing.
    if (!telquin::RegKeyExists(key.first, key.second, &error)) {
      if (!error.empty())
        return Fail(error);
      std::cerr << "telquin-reg: no key " << args[0] << "\n";
      return kAbsent;
    }
  }
  auto keys = telquin::RegListTree(key.first, key.second, &error);
  if (!keys)
    return Fail(error);
  std::vector<std::string> skipped;
  std::cout << telquin::FormatRegFile(key.first, *keys, &skipped);
  // Output is buffered, so a full disk or closed pipe may show only now; without the flush the
  // test below could miss it and report success.
  std::cout.flush();
  if (!std::cout)
    return Fail("cannot write the export to standard output");
  // These names go to standard error to keep the .reg text on standard output intact. The rest of
  // the export is already written by then; exit code 2 marks it as incomplete.
  for (const std::string& name : skipped)
    std::cerr << "telquin-reg: left out (its name holds a line break or NUL): " << name << "\n";
  return skipped.empty() ? kDone : kFailed;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() != 1)
    return UsageError("import needs one FILE");
  // Empty input sets the stream's fail state, but str() still gives an empty string, and
  // ParseRegFile then reports the empty file.
  std::ostringstream bytes;
  if (args[0] == "-") {
    bytes << std::cin.rdbuf();
  } else {
    std::ifstream in(args[0], std::ios::binary);
    if (!in)
      return Fail("cannot open " + args[0] + ": " + std::strerror(errno));
    bytes << in.rdbuf();
    if (in.bad())
      return Fail("cannot read " + args[0] + ": " + std::strerror(errno));
  }
  std::string error;
  // The whole text is parsed before RegApply sees any of it, so a fault in the last line stops the
  // import before the first change.
  auto changes = telquin::ParseRegFile(bytes.str(), &error);
  if (!changes)
    return Fail(args[0] + ": " + error + " (nothing imported)");
  if (!telquin::RegApply(*changes, &error))
    return Fail(error + " (nothing imported)");
  return kDone;
}

}  // namespace

// Options are recognised anywhere on the line and the rest is gathered in order, the first word
// being the command. --help and --version act as soon as they are reached, even after a command.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string type_name = "REG_SZ";
  bool type_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kHelp;
      return kDone;
    }
    if (arg == "--version") {
      auto record = telquin::VersionRecord::OfThisProgram();
      std::cout << "telquin-reg "
                << (record ? record->Query("\\StringFileInfo\\040904B0\\FileVersion").value_or("")
                           : "")
                << "\n";
      return kDone;
    }
    // Takes both "--type X" and "--type=X"; the last one given wins. The separate form uses the
    // next argument whatever it looks like.
    if (arg == "--type" || arg.rfind("--type=", 0) == 0) {
      if (arg == "--type") {
        if (i + 1 >= argc)
          return UsageError("--type needs a type name");
        type_name = argv[++i];
      } else {
        type_name = arg.substr(7);
      }
      type_given = true;
      continue;
    }
    // Everything after this mark is taken literally, which is how a NAME or VALUE that begins with
    // two dashes can be passed.
    if (arg == "--") {
      for (++i; i < argc; ++i)
        args.push_back(argv[i]);
      break;
    }
    // Only two dashes make an unknown option. A single one passes through, so that "-5" can be a
    // VALUE and "-" can name standard input for import.
    if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-')
      return UsageError("unknown option " + arg);
    args.push_back(arg);
  }
  if (args.empty())
    return UsageError("a command is needed");
  std::string command = args.front();
  args.erase(args.begin());
  // Needs its own flag: type_name holds REG_SZ from the start, so its content cannot tell whether
  // --type was given.
  if (type_given && command != "set")
    return UsageError("--type belongs to set");
  if (command == "get")
    return Get(args);
  if (command == "set")
    return Set(args, type_name);
  if (command == "delete")
    return Delete(args);
  if (command == "export")
    return Export(args);
  if (command == "import")
    return Import(args);
  return UsageError("unknown command \"" + command + "\"");
}

/*
 * Converts between the store's raw values and the .reg text form without changing the store
 * itself. On the way out, FormatRegFile walks the key listings and FormatValue picks a form for
 * each value that ParseRegFile can read back. On the way in, ParseRegFile joins wrapped lines,
 * keeps track of the current key and collects one flat list of RegChange entries in file order.
 * Applying that list is left to the caller, so a fault found halfway leaves nothing half done.
 * ParseKeyName and FullKeyName translate between full key names and the root and path pairs used
 * elsewhere.
 */
#include "reg_file.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace telquin {
namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr size_t kWrapColumn = 76;

// Folds ASCII letters only and ignores the locale; every other byte must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y)
      return false;
  }
  return true;
}

// Carriage returns count as blanks, so files with CRLF line ends parse like those with LF. The
// result is a view into the caller's text and lives no longer than it.
std::string_view TrimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos)
    return {};
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Escapes just the two characters ReadQuoted unescapes: C:\a becomes "C:\\a". Line breaks and NULs
// pass through unchanged, so FormatRegFile and FormatValue test for them first.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// first_column is the width already used on the line, so that the first break allows for the value
// name and type prefix.
std::string HexBytes(std::string_view data, size_t first_column) {
  std::string out;
  size_t column = first_column;
  for (size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(data[i]));
    out += byte;
    column += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++column;
      // Breaks come only after a comma, so the joined lines form one unbroken list again. A full
      // continuation line holds 25 bytes: two blanks of indent and 25 times three columns reach
      // 77, the first count not below 76, and the backslash makes it 78.
      if (column >= kWrapColumn) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

bool PlainString(std::string_view data) {
  // "text" means the text and one NUL; anything else needs the bytes spelled out.
  if (data.empty() || data.back() != '\0')
    return false;
  std::string_view text = data.substr(0, data.size() - 1);
  // The explicit length 3 is needed because the set begins with a NUL; taken as a C string it
  // would be empty and match nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool OneLine(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Tries the readable forms first and falls back to hex bytes with the type number, which can carry
// any type and length. An empty name is the key's default value, written as @.
std::string FormatValue(const RegRawValue& value) {
  std::string line = value.name.empty() ? "@" : Quote(value.name);
  line += '=';
  if (value.type == kRegSz && PlainString(value.data))
    return line + Quote(std::string_view(value.data).substr(0, value.data.size() - 1));
  // The dword: form is read back as four bytes, so a DWORD of another length goes out as hex(4):
  // to keep its size. The bytes 2C 01 00 00 give dword:0000012c.
  if (value.type == kRegDwordType && value.data.size() == 4) {
    uint32_t number = 0;
    for (size_t i = 0; i < 4; ++i)
      number |= static_cast<uint32_t>(static_cast<unsigned char>(value.data[i])) << (8 * i);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", number);
    return line + text;
  }
  if (value.type == kRegBinary) {
    line += "hex:";
  } else {
    char prefix[32];
    // The unsigned cast prints a negative type as eight hex digits, -1 as hex(ffffffff):, which is
    // still within the eight digits ParseRegFile accepts.
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<uint32_t>(value.type));
    line += prefix;
  }
  return line + HexBytes(value.data, line.size());
}

// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes) {
  std::string out;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  // Takes two bytes at a time, low byte first; an odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) <= 0xDFFF) {
      // Each half of the pair gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step over the low half keeps the loop from meeting it again as an
      // unpaired one.
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Made anew for each logical line with the number of its first physical line. Calling it stores
// the message, if the caller wants one, and yields nullopt, so that a fault is recorded and the
// parse left in one return statement.
class LineError {
 public:
  LineError(size_t line, std::string* error) : line_(line), error_(error) {}
  std::nullopt_t operator()(const std::string& text) const {
    if (error_ != nullptr)
      *error_ = "line " + std::to_string(line_) + ": " + text;
    return std::nullopt;
  }

 private:
  size_t line_;
  std::string* error_;
};

// A quoted name or string at the start of text; the rest follows in *rest.
std::optional<std::string> ReadQuoted(std::string_view text, std::string_view* rest) {
  if (text.empty() || text.front() != '"')
    return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out += text[++i];
    } else if (c == '"') {
      *rest = text.substr(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Reads comma-separated bytes of one or two hex digits with blanks allowed around them. Empty text
// is a valid value of no bytes, but an empty place between commas or after the last one is a
// fault.
std::optional<std::string> ReadHexBytes(std::string_view text) {
  std::string out;
  text = TrimBlanks(text);
  if (text.empty())
    return out;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
      ++pos;
    size_t start = pos;
    while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos])))
      ++pos;
    if (pos - start == 0 || pos - start > 2)
      return std::nullopt;
    // The digits were checked and limited to two above, so the number always fits one byte.
    out += static_cast<char>(
        std::strtoul(std::string(text.substr(start, pos - start)).c_str(), nullptr, 16));
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
      ++pos;
    if (pos == text.size())
      return out;
    if (text[pos] != ',')
      return std::nullopt;
    ++pos;
  }
}

}  // namespace

std::optional<std::pair<RegRoot, std::string>> ParseKeyName(const std::string& full_name,
                                                            std::string* error) {
  std::string_view name = full_name;
  size_t slash = name.find('\\');
  // Without a backslash, find gives npos and the whole name is taken as the root; "HKLM" alone
  // then leads to an empty path, the top of the tree.
  std::string_view root = name.substr(0, slash);
  if (!EqualNoCase(root, "HKEY_LOCAL_MACHINE") && !EqualNoCase(root, "HKLM")) {
    if (error != nullptr)
      *error = "unknown root \"" + std::string(root) + "\" in key \"" + full_name +
               "\" (this store holds HKEY_LOCAL_MACHINE, short HKLM)";
    return std::nullopt;
  }
  std::string path =
      slash == std::string_view::npos ? std::string() : NormalizeKeyPath(full_name.substr(slash));
  return std::make_pair(RegRoot::kLocalMachine, path);
}

// An empty path gives the bare root name without a trailing backslash.
std::string FullKeyName(RegRoot root, const std::string& key_path) {
  std::string name = RegRootName(root);
  if (!key_path.empty())
    name += "\\" + key_path;
  return name;
}

std::string ValueDisplayText(const RegRawValue& value) {
  std::string_view data = value.data;
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
      return std::string(data.substr(0, data.find('\0')));
    case kRegDwordType:
      // Shorter data is filled up with zero bytes; more than four bytes leave the switch and are
      // shown as hex.
      if (data.size() <= 4) {
        uint32_t number = 0;
        for (size_t i = 0; i < data.size(); ++i)
          number |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
        return std::to_string(static_cast<int32_t>(number));
      }
      break;
    case kRegMultiSz: {
      std::string out;
      size_t pos = 0;
      // The bytes "a" NUL "b" NUL NUL give two lines, a and b. A last string without its NUL is
      // still shown, as the end of the data then stands in for it.
      while (pos < data.size()) {
        size_t nul = data.find('\0', pos);
        if (nul == std::string_view::npos)
          nul = data.size();
        if (nul == pos)
          break;  // the empty string that closes the list
        if (!out.empty())
          out += '\n';
        out.append(data.substr(pos, nul - pos));
        pos = nul + 1;
      }
      return out;
    }
    default:
      break;
  }
  return HexBytes(data, 0);
}

std::string FormatRegFile(RegRoot root, const std::vector<RegKeyListing>& keys,
                          std::vector<std::string>* skipped) {
  std::string out(kHeader5);
  out += "\n\n";
  for (const RegKeyListing& key : keys) {
    std::string full = FullKeyName(root, key.path);
    // A key whose name cannot stand on one line takes all its values with it; *skipped gets the
    // key's name once, not one entry for each value.
    if (!OneLine(full)) {
      if (skipped != nullptr)
        skipped->push_back(full);
      continue;
    }
    out += "[" + full + "]\n";
    for (const RegRawValue& value : key.values) {
      if (!OneLine(value.name)) {
        if (skipped != nullptr)
          skipped->push_back(full + "\\" + value.name);
        continue;
      }
      out += FormatValue(value) + "\n";
    }
    out += "\n";
  }
  return out;
}

std::optional<std::vector<RegChange>> ParseRegFile(const std::string& raw, std::string* error) {
  // The mark FF FE is remembered beyond the conversion of the text, because it also decides how
  // the hex bytes of text types are read further down.
  bool wide = raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE';
  std::string text = wide ? Utf16ToUtf8(std::string_view(raw).substr(2)) : raw;
  // Removes a UTF-8 byte-order mark, which would otherwise make the comparison with the header
  // line fail.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);

  std::vector<RegChange> changes;
  std::optional<std::pair<RegRoot, std::string>> key;
  bool header_seen = false;
  size_t pos = 0;
  size_t line_number = 0;
  while (pos < text.size()) {
    // One logical line: a trailing backslash continues it on the next line.
    std::string line;
    size_t first_line = line_number + 1;
    while (pos < text.size()) {
      size_t lf = text.find('\n', pos);
      std::string_view piece = std::string_view(text).substr(
          pos, lf == std::string::npos ? std::string::npos : lf - pos);
      pos = lf == std::string::npos ? text.size() : lf + 1;
      ++line_number;
      piece = TrimBlanks(piece);
      // Only hex data is wrapped; a string or key line never ends in a backslash.
      bool more = !piece.empty() && piece.back() == '\\' &&
                  (line + std::string(piece)).find("hex") != std::string::npos;
      if (more)
        piece.remove_suffix(1);
      // Pieces are joined without their blanks and backslash: "hex:01,\" followed by "  02"
      // becomes "hex:01,02".
      line.append(piece);
      if (!more)
        break;
    }
    LineError fail(first_line, error);
    std::string_view view = TrimBlanks(line);
    if (view.empty() || view.front() == ';')
      continue;
    // Blank lines and comments may precede the header, but the first other line has to be one of
    // the two headers, in exactly that spelling.
    if (!header_seen) {
      if (view != kHeader5 && view != kHeader4)
        return fail("not a registry file: the first line must be \"" + std::string(kHeader5) +
                    "\"");
      header_seen = true;
      continue;
    }
    if (view.front() == '[') {
      // A lone "[" fails here too, so the view is at least two characters long when the brackets
      // are cut off.
      if (view.back() != ']')
        return fail("key line without a closing ']'");
      std::string_view inner = view.substr(1, view.size() - 2);
      bool remove = !inner.empty() && inner.front() == '-';
      if (remove)
        inner.remove_prefix(1);
      std::string key_error;
      key = ParseKeyName(std::string(inner), &key_error);
      if (!key)
        return fail(key_error);
      if (remove) {
        changes.push_back({RegChange::kDeleteTree, key->first, key->second, "", kRegSz, ""});
        key.reset();  // values after a deleted key belong to no key
      } else {
        changes.push_back({RegChange::kCreateKey, key->first, key->second, "", kRegSz, ""});
      }
      continue;
    }
    // The current key lasts until the next key line; at the start of the file and after a deleted
    // key there is none.
    if (!key)
      return fail("value outside a key (a \"[HKEY_LOCAL_MACHINE\\...]\" line must come first)");
    std::string name;
    std::string_view rest;
    if (view.front() == '@') {
      rest = view.substr(1);
    } else {
      std::optional<std::string> quoted = ReadQuoted(view, &rest);
      if (!quoted)
        return fail("a value line must start with a quoted name or @");
      name = *quoted;
    }
    rest = TrimBlanks(rest);
    if (rest.empty() || rest.front() != '=')
      return fail("'=' expected after the value name");
    rest = TrimBlanks(rest.substr(1));
    // Starts out as a string value; the branches below change only what differs.
    RegChange change{RegChange::kSetValue, key->first, key->second, name, kRegSz, ""};
    if (rest == "-") {
      change.action = RegChange::kDeleteValue;
    } else if (!rest.empty() && rest.front() == '"') {
      std::string_view after;
      std::optional<std::string> value = ReadQuoted(rest, &after);
      if (!value || !TrimBlanks(after).empty())
        return fail("unterminated or malformed string");
      change.data = *value + '\0';
    } else if (rest.substr(0, 6) == "dword:") {
      std::string_view digits = rest.substr(6);
      // Checked by hand because strtoul would also take a sign, leading blanks or "0x". Eight
      // digits are the most that fit 32 bits.
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return fail("dword: needs 1 to 8 hex digits");
      uint32_t number =
          static_cast<uint32_t>(std::strtoul(std::string(digits).c_str(), nullptr, 16));
      change.type = kRegDwordType;
      change.data.resize(4);
      for (size_t i = 0; i < 4; ++i)
        change.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    } else if (rest.substr(0, 3) == "hex") {
      rest.remove_prefix(3);
      change.type = kRegBinary;
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        // When the closing parenthesis is missing the length is 0, so digits is empty and the next
        // test rejects the line without close being used as a position.
        std::string_view digits = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close == std::string_view::npos || digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
          return fail("hex(N): needs a hex type number");
        change.type = static_cast<int32_t>(std::strtoul(std::string(digits).c_str(), nullptr, 16));
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':')
        return fail("':' expected after hex");
      std::optional<std::string> bytes = ReadHexBytes(rest.substr(1));
      if (!bytes)
        return fail("malformed hex bytes (expected pairs such as 0a,ff,00)");
      // Windows writes its text types as UTF-16 in UTF-16 files.
      bool text_type =
          change.type == kRegSz || change.type == kRegExpandSz || change.type == kRegMultiSz;
      // In a UTF-16 file hex(1):61,00,00,00 becomes "a" and one NUL. In other files, and for types
      // that are not text, the bytes are taken unchanged, which is what HexBytes writes.
      change.data = wide && text_type ? Utf16ToUtf8(*bytes) : *bytes;
    } else {
      return fail("unknown value form (expected \"text\", dword:, hex: or hex(N):)");
    }
    changes.push_back(std::move(change));
  }
  // Also reached by a file of nothing but blank lines and comments. One with a header alone is
  // valid and gives an empty list of changes.
  if (!header_seen) {
    if (error != nullptr)
      *error = "empty file: no \"" + std::string(kHeader5) + "\" line";
    return std::nullopt;
  }
  return changes;
}

}  // namespace telquin

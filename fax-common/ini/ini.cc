#include "ini.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace telquin {
namespace {

constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i]))
      return false;
  return true;
}

// One line of the file: its content without the line break, and where the
// next line starts. Lines end at LF; a CR before the LF belongs to the break.
struct Line {
  size_t begin = 0;
  size_t end = 0;   // end of content
  size_t next = 0;  // start of the next line (end + break length)
};

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes still on
  size_t equals = 0;       // offset of '=' within the content (keys)
};

ParsedLine Parse(std::string_view content) {
  ParsedLine parsed;
  std::string_view text = Trim(content);
  if (text.empty() || text.front() == ';')
    return parsed;
  if (text.front() == '[') {
    // The name runs to the last ']'; a header without one names the rest.
    size_t close = text.rfind(']');
    std::string_view name =
        text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    parsed.kind = LineKind::kSection;
    parsed.name = Trim(name);
    return parsed;
  }
  size_t equals = content.find('=');
  if (equals == std::string_view::npos)
    return parsed;
  parsed.kind = LineKind::kKey;
  parsed.name = Trim(content.substr(0, equals));
  parsed.value = Trim(content.substr(equals + 1));
  parsed.equals = equals;
  return parsed;
}

// Calls visit(line) for every line of bytes, in order; stops when it returns false.
template <typename Visit>
void ForEachLine(std::string_view bytes, Visit visit) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    Line line;
    line.begin = pos;
    size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
      line.end = line.next = bytes.size();
    } else {
      line.end = (lf > pos && bytes[lf - 1] == '\r') ? lf - 1 : lf;
      line.next = lf + 1;
    }
    if (!visit(line))
      return;
    pos = line.next;
  }
}

size_t ContentStart(std::string_view bytes) {
  return bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
}

// Where key lives in section: the first key line of the first section of that
// name that holds it. section_end: the last non-blank line of the first
// section of that name (its header when it is empty), where a new key goes.
struct Location {
  std::optional<Line> key_line;
  std::optional<ParsedLine> key;
  std::optional<Line> section_end;
};

Location Find(std::string_view bytes, std::string_view section, std::string_view key) {
  Location found;
  size_t start = ContentStart(bytes);
  // Lines before the first header belong to no section.
  bool in_section = false;
  bool in_first_section = false;
  ForEachLine(bytes.substr(start), [&](Line line) {
    line.begin += start, line.end += start, line.next += start;
    std::string_view content = bytes.substr(line.begin, line.end - line.begin);
    ParsedLine parsed = Parse(content);
    if (parsed.kind == LineKind::kSection) {
      if (in_first_section)
        in_first_section = false;
      in_section = EqualNoCase(parsed.name, section);
      if (in_section && !found.section_end) {
        in_first_section = true;
        found.section_end = line;
      }
      return true;
    }
    if (!in_section)
      return true;
    if (in_first_section && !Trim(content).empty())
      found.section_end = line;
    if (parsed.kind == LineKind::kKey && EqualNoCase(parsed.name, key)) {
      found.key_line = line;
      found.key = parsed;
      return false;  // first match wins
    }
    return true;
  });
  return found;
}

// The whole of a regular file; nullopt when it is missing or unreadable, and
// *missing tells the two apart. Opened without blocking: a FIFO or device
// named like a job file must not hang the caller.
std::optional<std::string> ReadRegularFile(const std::string& path, bool* missing,
                                           struct stat* info) {
  *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0)
      break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  if (info != nullptr)
    *info = st;
  return bytes;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Writes bytes to a temporary file beside path and renames it over path, so a
// reader sees the old file or the new one, never half of one, and a crash
// leaves the old file whole. The new file keeps the old one's mode and owner.
bool ReplaceFile(const std::string& path, std::string_view bytes, const struct stat* old_info) {
  std::string folder = FolderOf(path);
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // A leading dot and a random tail: never taken for a job file by a scan.
  std::string temp = folder + "/." + name + ".tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = WriteAll(fd, bytes);
  if (ok) {
    if (old_info != nullptr) {
      // Root writing a business program's job file must not take it over.
      if (fchown(fd, old_info->st_uid, old_info->st_gid) != 0) {
        // Not permitted for an ordinary user; the file then stays ours.
      }
      ok = fchmod(fd, old_info->st_mode & 07777) == 0;
    } else {
      mode_t mask = umask(0);
      umask(mask);
      ok = fchmod(fd, 0666 & ~mask) == 0;
    }
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok)
    ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // the rename itself survives a crash
    close(dir);
  }
  return true;
}

// The line break the file uses: CR LF when its first break is one, LF when
// it is a bare LF, CR LF for a new file (the format's home platform).
std::string_view LineBreakOf(std::string_view bytes) {
  size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos)
    return "\r\n";
  return (lf > 0 && bytes[lf - 1] == '\r') ? "\r\n" : "\n";
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string IniValue(std::string_view bytes, const std::string& section, const std::string& key,
                     const std::string& default_value, bool* found) {
  if (found != nullptr)
    *found = false;
  if (Trim(section).empty() || Trim(key).empty())
    return default_value;
  Location location = Find(bytes, Trim(section), Trim(key));
  if (!location.key)
    return default_value;
  std::string_view value = location.key->value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  // The value as a C string of at most kIniMaxValue characters.
  value = value.substr(0, std::min(value.find('\0'), kIniMaxValue));
  if (value.empty())
    return default_value;
  if (found != nullptr)
    *found = true;
  return std::string(value);
}

std::string ReadIni(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& default_value, bool* found) {
  if (found != nullptr)
    *found = false;
  bool missing = false;
  std::optional<std::string> bytes = ReadRegularFile(path, &missing, nullptr);
  if (!bytes)
    return default_value;
  return IniValue(*bytes, section, key, default_value, found);
}

std::optional<std::string> IniWithValue(std::string_view bytes, const std::string& section,
                                        const std::string& key, const std::string& value) {
  // Names that can't stand on one line of their own kind would write a
  // different key than asked for; such a write is refused.
  std::string_view section_name = Trim(section);
  std::string_view key_name = Trim(key);
  if (section_name.empty() || key_name.empty() || HasLineBreak(section) || HasLineBreak(key) ||
      key.find('=') != std::string::npos || section.find(']') != std::string::npos ||
      section.find('\0') != std::string::npos || key.find('\0') != std::string::npos ||
      key_name.front() == ';' || key_name.front() == '[')
    return std::nullopt;
  // The value ends at a NUL, as a C string does; a line break in it would
  // smuggle further keys (a second Job=) into the file, so it becomes a blank.
  std::string text = value.substr(0, value.find('\0'));
  for (char& c : text)
    if (c == '\r' || c == '\n')
      c = ' ';

  std::string_view line_break = LineBreakOf(bytes);
  Location location = Find(bytes, section_name, key_name);
  std::string out;
  out.reserve(bytes.size() + key.size() + text.size() + section.size() + 8);
  if (location.key_line) {
    // Keep the name and the blanks around '=' as they are; replace the value.
    const Line& line = *location.key_line;
    size_t value_start = line.begin + location.key->equals + 1;
    while (value_start < line.end && (bytes[value_start] == ' ' || bytes[value_start] == '\t'))
      ++value_start;
    out.append(bytes, 0, value_start);
    out += text;
    out.append(bytes, line.end, std::string::npos);
  } else if (location.section_end) {
    const Line& line = *location.section_end;
    out.append(bytes, 0, line.next);
    if (line.next == line.end)
      out += line_break;  // last line had no break
    out.append(key_name);
    out += '=';
    out += text;
    out += line_break;
    out.append(bytes, line.next, std::string::npos);
  } else {
    out = bytes;
    if (!out.empty() && out.back() != '\n')
      out += line_break;
    out += '[';
    out.append(section_name);
    out += ']';
    out += line_break;
    out.append(key_name);
    out += '=';
    out += text;
    out += line_break;
  }
  return out;
}

void WriteIni(const std::string& path, const std::string& section, const std::string& key,
              const std::string& value) {
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat link_info {};
  if (lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    // Replace the file the link points to, not the link.
    if (realpath(path.c_str(), resolved) == nullptr)
      return;
    target = resolved;
  }
  bool missing = false;
  struct stat info {};
  std::optional<std::string> old_bytes = ReadRegularFile(target, &missing, &info);
  if (!old_bytes && !missing)
    return;  // unreadable or not a file: rewriting it would lose it
  std::optional<std::string> out = IniWithValue(old_bytes.value_or(""), section, key, value);
  if (!out || (old_bytes && *out == *old_bytes))
    return;  // a name that can't be written, or nothing to change
  ReplaceFile(target, *out, old_bytes ? &info : nullptr);
}

}  // namespace telquin

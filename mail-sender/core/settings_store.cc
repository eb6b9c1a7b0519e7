/*
 * Keeps settings in an INI-style file that is read afresh for each call, with no copy held in
 * memory. Read loads the file and looks up one value; Write loads it, changes one entry and has
 * Store replace the whole file. Sections and keys are matched through lower-case names, while the
 * spelling to print is kept beside them: each section holds an entry under the empty key for its
 * own. Two overlapping Writes can therefore lose one change, as the later Store wins.
 */
#include "settings_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_error.h"
#include "text.h"

namespace postvane {

namespace {

// Values may hold line ends (the test message), so they are escaped on disk.
std::string Escape(const std::string& value) {
  // The backslash is doubled so that a backslash followed by n in a value does not come back as a
  // line feed. A raw line end would split the entry when Load reads it.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end is kept as it stands; before a character other than r or n
    // the backslash is dropped.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
  }
  return out;
}

telquin::AppError WriteFailure(const std::string& path, int error) {
  return telquin::AppError(telquin::kPathFileAccessError,
                           "cannot write settings file " + path + ": " + std::strerror(error));
}

}  // namespace

SettingsStore SettingsStore::ForCurrentUser() {
  std::string base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else {
    // A relative XDG_CONFIG_HOME is ignored, and without HOME the path starts at the current
    // directory.
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return SettingsStore(base + "/Orbiston/Postvane.ini");
}

SettingsStore::Sections SettingsStore::Load() const {
  Sections sections;
  std::ifstream in(path_, std::ios::binary);
  // A file that cannot be opened counts as empty, so Read then gives "" rather than an error.
  if (!in)
    return sections;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    // The first equals sign splits the line, so a value may hold more of them, and its blanks are
    // kept. Lines without one, or before the first section, are not loaded, so the next Write
    // drops them.
    size_t equals = line.find('=');
    if (equals == std::string::npos || current.empty())
      continue;
    std::string key = TrimBlanks(line.substr(0, equals));
    if (key.empty())
      continue;
    sections[ToLower(current)][ToLower(key)] = {key, Unescape(line.substr(equals + 1))};
    sections[ToLower(current)][""] = {current, ""};  // remembers the section's spelling
  }
  return sections;
}

std::string SettingsStore::Read(const std::string& section, const std::string& key) const {
  Sections sections = Load();
  auto s = sections.find(ToLower(section));
  if (s == sections.end())
    return "";
  auto k = s->second.find(ToLower(key));
  return k == s->second.end() || key.empty() ? "" : k->second.second;
}

void SettingsStore::Write(const std::string& section, const std::string& key,
                          const std::string& value) {
  Sections sections = Load();
  auto& entries = sections[ToLower(section)];
  // An existing section keeps its spelling, while a key takes the spelling of the latest Write.
  if (entries.find("") == entries.end())
    entries[""] = {section, ""};
  entries[ToLower(key)] = {key, value};
  Store(sections);
}

void SettingsStore::Store(const Sections& sections) const {
  std::filesystem::path file(path_);
  std::error_code ignored;
  if (file.has_parent_path()) {
    // A failure here is ignored because the open below then fails and throws.
    std::filesystem::create_directories(file.parent_path(), ignored);
  }
  std::ostringstream text;
  for (const auto& [lower_name, entries] : sections) {
    auto name = entries.find("");
    text << '[' << (name != entries.end() ? name->second.first : lower_name) << "]\n";
    for (const auto& [lower_key, entry] : entries)
      if (!lower_key.empty())
        text << entry.first << '=' << Escape(entry.second) << '\n';
    text << '\n';
  }
  // A reader must never see half a file, and nobody else may read the password.
  std::string temp = path_ + ".tmp." + std::to_string(::getpid());
  // The mode 0600 applies only if open creates the file; a leftover temporary file keeps its old
  // mode until fchmod sets it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw WriteFailure(temp, errno);
  std::string bytes = text.str();
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // errno is saved first, since close and unlink may change it.
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw WriteFailure(temp, error);
    }
    written += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0600);
  ::fsync(fd);
  ::close(fd);
  // The temporary file lies in the same directory, so rename swaps it in as one step, after fsync
  // has pushed out its contents.
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw WriteFailure(path_, error);
  }
}

}  // namespace postvane

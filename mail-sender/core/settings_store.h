#pragma once
// The per-user mail settings store: an INI file,
// $XDG_CONFIG_HOME/Orbiston/Postvane.ini (default ~/.config/Orbiston/...),
// readable by its owner only because it holds the scrambled password.

#include <map>
#include <string>
#include <utility>

namespace postvane {

class SettingsStore {
 public:
  // The store of the current user.
  static SettingsStore ForCurrentUser();
  explicit SettingsStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The value, "" when the file, the section or the key is absent. Section and
  // key names match without regard to letter case. The application name is part
  // of the file name, so it only picks the file.
  std::string Read(const std::string& section, const std::string& key) const;

  // Writes one value (replacing the file atomically, mode 0600); throws
  // AppError naming the file when it cannot be written.
  void Write(const std::string& section, const std::string& key, const std::string& value);

 private:
  using Sections =
      std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>>;
  Sections Load() const;
  void Store(const Sections& sections) const;

  std::string path_;
};

}  // namespace postvane

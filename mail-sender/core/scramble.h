#pragma once
// The reversible password scrambling shared with the programs that write
// command files. Not encryption: it only keeps a password from being read at
// a glance, so the scrambled form is still treated as a secret.

#include <string>
#include <string_view>

namespace postvane {

// The key used when the settings name none (44 printable characters).
extern const char kDefaultScramblingKey[];

// Both take the key to use; an empty key is replaced by `default_key`.
std::string Encrypt(std::string_view text, std::string_view key, std::string_view default_key);
std::string Decrypt(std::string_view text, std::string_view key, std::string_view default_key);

}  // namespace postvane

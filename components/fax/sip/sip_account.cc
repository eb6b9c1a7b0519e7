#include "sip_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "app_error.h"
#include "fax_control.h"
#include "scramble.h"

namespace telquin::fax::sip {
namespace {

[[noreturn]] void Bad(const std::string& spec_part, const std::string& why) {
  throw AppError(kInvalidProcedureCall, "SIP account \"" + spec_part + "\": " + why);
}

int Number(const std::string& key, const std::string& value, int low, int high) {
  if (value.empty() || value.size() > 6 ||
      value.find_first_not_of("0123456789") != std::string::npos)
    Bad(key + "=" + value, "a number is needed");
  int number = std::stoi(value);
  if (number < low || number > high)
    Bad(key + "=" + value,
        "the number must lie from " + std::to_string(low) + " to " + std::to_string(high));
  return number;
}

bool YesNo(const std::string& key, const std::string& value) {
  if (value == "yes" || value == "true" || value == "1")
    return true;
  if (value == "no" || value == "false" || value == "0")
    return false;
  Bad(key + "=" + value, "yes or no is needed");
}

// HOST[:PORT]
void HostPort(const std::string& text, std::string& host, uint16_t& port, const std::string& key) {
  size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  if (colon != std::string::npos)
    port = static_cast<uint16_t>(Number(key, text.substr(colon + 1), 0, 65535));
  if (host.empty() || host.find_first_of(" ;@<>\"") != std::string::npos)
    Bad(key + "=" + text, "a host name or address is needed");
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string SecretsPath(const std::string& folder) {
  return folder + "/sip-secrets";
}

std::map<std::string, std::string> ReadSecrets(const std::string& path) {
  std::map<std::string, std::string> secrets;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key >> value) {
    if (key.find_first_not_of("0123456789abcdef") == std::string::npos &&
        value.find_first_not_of("0123456789abcdef") == std::string::npos)
      secrets[key] = value;
  }
  return secrets;
}

}  // namespace

SipAccountSpec ParseSipAccount(const std::string& spec) {
  SipAccountSpec parsed;
  SipAccount& account = parsed.account;
  account.local_address = "0.0.0.0";
  if (spec.rfind("sip:", 0) != 0)
    Bad(spec, "it must begin with sip:");
  std::istringstream parts(spec.substr(4));
  std::string head;
  std::getline(parts, head, ';');
  size_t at = head.find('@');
  if (at == std::string::npos || at == 0)
    Bad(head, "USER@HOST is needed");
  account.user = head.substr(0, at);
  if (account.user.find_first_of(" :<>\"") != std::string::npos)
    Bad(head, "the user part may not hold spaces, colons, brackets or quotes");
  HostPort(head.substr(at + 1), account.registrar_host, account.registrar_port, "host");
  for (std::string item; std::getline(parts, item, ';');) {
    if (item.empty())
      continue;
    size_t equals = item.find('=');
    if (equals == std::string::npos)
      Bad(item, "key=value is needed");
    std::string key = item.substr(0, equals), value = item.substr(equals + 1);
    if (key == "local") {
      account.local_port = 5060;
      HostPort(value, account.local_address, account.local_port, key);
    } else if (key == "media") {
      account.media_address = value;
    } else if (key == "auth_user") {
      account.auth_user = value;
    } else if (key == "caller_id") {
      if (value.find_first_of("\"<>\r\n") != std::string::npos)
        Bad(item, "the caller ID may not hold quotes, brackets or line ends");
      account.caller_id = value;
    } else if (key == "domain") {
      account.domain = value;
    } else if (key == "register") {
      account.register_account = YesNo(key, value);
    } else if (key == "expiry") {
      account.expiry = Number(key, value, 60, 86400);
    } else if (key == "transport") {
      if (value != "udp" && value != "tcp" && value != "tls")
        Bad(item, "udp, tcp or tls is needed");
      parsed.transport = account.transport = value;
    } else if (key == "tls_certificate") {
      account.tls_certificate = value;
    } else if (key == "tls_key") {
      account.tls_key = value;
    } else if (key == "tls_ca") {
      if (value.empty())
        Bad(item, "a CA file is needed; the far end's certificate is always verified");
      account.tls_ca = value;
    } else if (key == "tls_verify_incoming") {
      account.tls_verify_incoming = YesNo(key, value);
    } else if (key == "session_expires") {
      account.session_expires = Number(key, value, 90, 86400);
    } else if (key == "channels") {
      parsed.channels = Number(key, value, 1, 64);
    } else if (key == "t38") {
      account.t38 = YesNo(key, value);
    } else if (key == "control_redundancy") {
      account.control_redundancy = Number(key, value, 0, 7);
    } else if (key == "image_redundancy") {
      account.image_redundancy = Number(key, value, 0, 7);
    } else if (key == "ring") {
      account.ring_seconds = Number(key, value, 5, 600);
    } else if (key == "peers") {
      std::istringstream peers(value);
      for (std::string peer; std::getline(peers, peer, ',');) {
        if (!peer.empty())
          account.peers.push_back(peer);
      }
    } else if (key == "password_file") {
      parsed.password_file = value;
    } else if (key == "password") {
      Bad(key + "=...",
          "a password is never given on a command line or in a spec; use password_file=PATH");
    } else {
      Bad(item,
          "unknown key (known: local, media, auth_user, caller_id, domain, register, "
          "expiry, transport, tls_certificate, tls_key, tls_ca, tls_verify_incoming, "
          "session_expires, channels, t38, control_redundancy, image_redundancy, ring, "
          "peers, password_file)");
    }
  }
  if (account.transport == "tls" && account.tls_certificate.empty())
    Bad(spec,
        "transport=tls needs tls_certificate=PATH (our certificate, with its key or tls_key=PATH)");
  if (account.transport != "tls" && (!account.tls_certificate.empty() || !account.tls_key.empty()))
    Bad(spec, "tls_certificate and tls_key need transport=tls");
  if (account.register_account && account.registrar_host.empty())
    Bad(spec, "register=yes needs a registrar host");
  return parsed;
}

std::string SipAccountKey(const SipAccountSpec& spec) {
  const SipAccount& account = spec.account;
  return "sip:" + account.user + "@" + account.registrar_host + ":" +
         std::to_string(account.registrar_port);
}

namespace {

void WriteSecrets(const std::string& path, const std::map<std::string, std::string>& secrets) {
  std::string temp = path + ".tmp";
  // Owner only from the first byte on; then renamed over the old file so a
  // reader never sees half of it.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw AppError(kFaxDeviceError, "cannot write " + temp + ": " + std::strerror(errno));
  fchmod(fd, 0600);
  std::string text;
  for (const auto& [key, value] : secrets)
    text += key + " " + value + "\n";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  bool closed = close(fd) == 0;
  if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = std::strerror(errno);
    unlink(temp.c_str());
    throw AppError(kFaxDeviceError, "cannot write " + path + ": " + error);
  }
}

}  // namespace

void StoreSipPassword(const std::string& folder, const std::string& account_key,
                      const std::string& password) {
  std::string path = SecretsPath(folder);
  auto secrets = ReadSecrets(path);
  secrets[Hex(account_key)] = Hex(postvane::Encrypt(password, "", postvane::kDefaultScramblingKey));
  WriteSecrets(path, secrets);
}

void RemoveSipPassword(const std::string& folder, const std::string& account_key) {
  std::string path = SecretsPath(folder);
  auto secrets = ReadSecrets(path);
  if (secrets.erase(Hex(account_key)) > 0)
    WriteSecrets(path, secrets);
}

std::string LoadSipPassword(const std::string& folder, const std::string& account_key) {
  auto secrets = ReadSecrets(SecretsPath(folder));
  auto found = secrets.find(Hex(account_key));
  if (found == secrets.end())
    return {};
  return postvane::Decrypt(Unhex(found->second), "", postvane::kDefaultScramblingKey);
}

}  // namespace telquin::fax::sip

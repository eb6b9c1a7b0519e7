#pragma once
// A SIP account as an administrator writes it (TelquinSrv --add-device
// sip:SPEC, or the device's options in the store):
//
//   sip:USER@HOST[:PORT][;key=value]...
//
// HOST is the registrar or proxy (or the peer that takes our calls); keys:
// local=ADDRESS[:PORT] (where our SIP listens, default 0.0.0.0:5060),
// media=ADDRESS (written in our session descriptions), auth_user=NAME,
// caller_id=TEXT, domain=DOMAIN, register=yes|no (default no), expiry=SECONDS,
// transport=udp|tcp|tls, tls_certificate=PATH, tls_key=PATH, tls_ca=PATH
// (default the system's CAs), tls_verify_incoming=yes|no,
// session_expires=SECONDS (90..86400, default 1800), channels=N (1..64), t38=yes|no (default yes),
// control_redundancy=N, image_redundancy=N (0..7, defaults 3 and 1),
// peers=ADDRESS,ADDRESS (further addresses whose calls are taken),
// ring=SECONDS (how long a call out may ring), password_file=PATH (read once
// when the account is added; the password itself is never part of a spec).

#include <string>

#include "sip_agent.h"

namespace telquin::fax::sip {

struct SipAccountSpec {
  SipAccount account;
  int channels = 1;
  std::string transport = "udp";
  std::string password_file;  // only while adding
};

// Raises AppError 5 naming the part of the spec that is wrong.
SipAccountSpec ParseSipAccount(const std::string& spec);

// The spec with what may be shown: no password_file, never a password.
std::string SipAccountKey(const SipAccountSpec& spec);

// The account's password, kept apart from the store: a file readable by its
// owner only (<folder>/sip-secrets, mode 0600), each password scrambled as
// Postvane scrambles its own. Raises kFaxDeviceError naming the file.
void StoreSipPassword(const std::string& folder, const std::string& account_key,
                      const std::string& password);
// Forgets the account's password (nothing to do when none is stored).
void RemoveSipPassword(const std::string& folder, const std::string& account_key);
// Empty when none is stored.
std::string LoadSipPassword(const std::string& folder, const std::string& account_key);

// How a secret is shown in lists and messages.
inline constexpr const char* kShownSecret = "***";

}  // namespace telquin::fax::sip

#pragma once
// The SIP lines of this process: one agent per account, shared by the
// account's channels, and one media thread for every call. The line factory
// asks here for the line a "sip" device stands for.

#include <functional>
#include <memory>
#include <string>

#include "fax_store.h"
#include "lines/line.h"
#include "sip_account.h"

namespace telquin::fax::sip {

inline constexpr const char* kSipKind = "sip";

// The device rows of an account: one per channel, path = the account key
// + "#" + the channel (from 1), options = the spec without its password
// file, name "SIP user@host" and " N" from the second channel on.
std::vector<Device> SipDevices(const std::string& spec);

// The line of one channel. The account's agent starts with the first of
// its lines and stops with the last; its password comes from the secrets
// file in `secrets_folder`. Raises AppError for a spec that does not parse
// or an address SIP cannot listen on.
// Hands one report of the SIP lines (drops, refused calls) to the sink the
// process set with SetSipNoticeSink, or to standard error without one. Safe
// from any thread.
void SipNotice(const std::string& text);
void SetSipNoticeSink(std::function<void(const std::string&)> sink);

std::unique_ptr<lines::Line> OpenSipLine(const Device& device, const std::string& secrets_folder,
                                         SipAgent::Log log);

}  // namespace telquin::fax::sip

#pragma once
// The SIP user agent of one account (sofia-sip's nua on a thread of its
// own): registration with digest authentication and refresh, calls out and
// in, the move of a call's media from G.711 to T.38 by re-INVITE, and the
// final responses mapped to what a fax line reports. Calls in are taken only
// from the registrar and the configured peers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fax_streams.h"
#include "media_loop.h"
#include "sdp.h"

namespace telquin::fax::sip {

struct SipAccount {
  // Where our SIP listens (UDP); 0 picks a free port.
  std::string local_address = "127.0.0.1";
  uint16_t local_port = 5060;
  // Address written into our session descriptions (empty: local_address).
  std::string media_address;
  // The registrar or proxy calls go through; empty: calls go straight to
  // the host of the dialled URI and nothing registers.
  std::string registrar_host;
  uint16_t registrar_port = 5060;
  std::string user;               // the account's user part (our AOR user)
  std::string auth_user;          // for digest authentication (empty: user)
  std::string password;           // never logged
  std::string caller_id;          // display name in From
  std::string domain;             // AOR domain (empty: registrar_host)
  std::string transport = "udp";  // "tcp" or "tls", to the registrar or proxy
  // TLS: our certificate (PEM; holds the key too unless tls_key names it),
  // needed to listen; the CAs the far end's certificate must chain to (the
  // system's bundle unless named). The far end is always verified.
  std::string tls_certificate;
  std::string tls_key;
  std::string tls_ca = "/etc/ssl/certs/ca-certificates.crt";
  // Ask the far end of a call in for a certificate signed by tls_ca too.
  bool tls_verify_incoming = false;
  // Session timer (RFC 4028): asked for in our INVITEs, we refresh our own
  // calls; a session the far end lets run out is ended.
  int session_expires = 1800;
  int min_se = 90;
  bool register_account = false;
  int expiry = 3600;  // seconds asked for in REGISTER
  // Further addresses (dotted IPv4) whose calls are taken.
  std::vector<std::string> peers;
  bool t38 = true;  // offer and accept T.38
  T38Params t38_params;
  int control_redundancy = 3;
  int image_redundancy = 1;
  // How long an outgoing call may ring before it is given up.
  int ring_seconds = 60;
};

// Why a call ended outside T.30, in a line's terms.
enum class CallEnd {
  kNone,
  kBusy,
  kNoAnswer,
  kUnknownNumber,
  kUnavailable,  // the trunk or far end could not take the call now
  kRefused,      // refused for another reason (authentication, codecs, ...)
  kHungUp,       // BYE from the far end
  kExpired,      // the far end let the session timer run out
  kLost,         // the agent stopped
};

// One SIP call. Shared by the agent's thread and the line's; every member
// may be called from the line's thread.
class SipCall {
 public:
  enum class State { kCalling, kRinging, kConnected, kEnded };
  State state() const;
  CallEnd end() const;
  // "486 Busy Here" and the like; empty before a final response.
  std::string end_text() const;
  // The DID: user part of the request URI (or To) of a call in.
  const std::string& called_number() const { return called_number_; }
  // The media stream in use (nullptr before the far end's description),
  // and whether it is T.38.
  std::shared_ptr<FaxStream> stream() const;
  bool t38() const;
  // A stream that replaced the one last taken, once.
  std::shared_ptr<FaxStream> TakeReplacement();
  // From the line's thread: pages have gone, a move to T.38 would restart
  // T.30 and is refused from now on.
  void MarkPagesStarted() { pages_started_ = true; }

  // The agent's side of the call (its thread, and the members above); a
  // line uses only the functions above.
  mutable std::mutex mutex_;
  State state_ = State::kCalling;
  CallEnd end_ = CallEnd::kNone;
  std::string end_text_;
  std::string called_number_;
  bool calling_ = true;
  std::shared_ptr<FaxStream> stream_;
  bool replaced_ = false;
  bool t38_ = false;
  std::atomic<bool> pages_started_{false};
  // Agent thread only.
  void* handle_ = nullptr;  // nua_handle_t
  int auth_attempts_ = 0;
  std::string challenge_;  // the last 401/407, for when sofia gives up on it
  bool reinvite_sent_ = false;
  bool heard_ = false;                   // any response to our INVITE
  bool acked_ = false;                   // the caller's ACK to our answer
  std::optional<UdpSocket> t38_socket_;  // offered in our re-INVITE
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point connected_at_{};
  // The session timer (RFC 4028) as the dialog set it: its interval (0:
  // none), whether the far end is the one to refresh, and when the session
  // was last set or refreshed.
  int session_interval_ = 0;
  bool far_refreshes_ = false;
  std::chrono::steady_clock::time_point refreshed_at_{};
};

class SipAgent {
 public:
  enum class Registration { kNone, kRegistering, kRegistered, kFailed };
  // Messages for the message log (drops, refused calls, registration).
  using Log = std::function<void(const std::string&)>;

  // Starts the agent's thread; raises kFaxDeviceError naming the address
  // when SIP cannot listen there.
  SipAgent(const SipAccount& account, MediaLoop& loop, Log log = {});
  ~SipAgent();
  SipAgent(const SipAgent&) = delete;
  SipAgent& operator=(const SipAgent&) = delete;

  // Calls `number` (digits and dial characters, or a whole sip: URI) with a
  // G.711 offer.
  std::shared_ptr<SipCall> Dial(const std::string& number);
  // A call that rang in and waits to be answered; waits up to `wait_ms`.
  std::shared_ptr<SipCall> NextIncoming(int wait_ms);
  // Answers a call that rang in (200 OK with our G.711 answer); when T.38 is
  // on, asks for T.38 at once (our terminal's CED is on its way).
  void Answer(const std::shared_ptr<SipCall>& call);
  // Offers T.38 by re-INVITE on a connected G.711 call.
  void RequestT38(const std::shared_ptr<SipCall>& call);
  // BYE on a connected call, CANCEL on one ringing, idempotent.
  void HangUp(const std::shared_ptr<SipCall>& call);

  Registration registration() const;
  // The last registration response ("200 OK", "403 Forbidden", ...).
  std::string registration_text() const;
  // Waits until the registration is no longer in progress (or `wait_ms`).
  Registration WaitRegistered(int wait_ms);
  // Calls the agent still knows (for leak checks).
  size_t live_calls();
  uint16_t local_port() const { return local_port_; }

  // For the agent's callback (sofia-sip's C interface).
  struct Impl;

 private:
  void Post(std::function<void()> work);
  void Run();

  SipAccount account_;
  MediaLoop& loop_;
  Log log_;
  uint16_t local_port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int wake_fd_ = -1;
};

// The fault a final response stands for, as a line reports it.
CallEnd CallEndOfStatus(int status);

}  // namespace telquin::fax::sip

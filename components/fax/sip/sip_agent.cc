/*
 * Runs one SIP account on a thread of its own through sofia-sip's nua and joins its calls to the
 * media loop. Requests from other threads are queued as closures by Post, an eventfd wakes the
 * agent thread and Run executes them there, so nua handles and the Session are used on that thread
 * alone. Events of nua arrive in Callback, which finds the call and hands it to the Session; that
 * writes the session descriptions, sends the SIP messages and adds or removes the media streams.
 * Results go back through the SipCall, guarded by its own mutex, and through the incoming queue
 * and registration state, guarded by the Impl mutex. The constructor returns only when the agent
 * is listening or has failed, and the destructor waits while calls and registration are wound up.
 */
#include "sip_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <unordered_map>

// sofia-sip's C interface; its headers need these before they are read.
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_string.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>

#include "app_error.h"
#include "fax_control.h"

namespace telquin::fax::sip {

namespace {
class Session;
}

// Fields above the mutex belong to the agent thread and need no lock, apart from the setup the
// constructor does before that thread starts. The fields shared with other threads are read and
// written only with the mutex held.
struct SipAgent::Impl {
  SipAgent* agent = nullptr;
  Session* session = nullptr;  // agent thread
  su_root_t* root = nullptr;
  nua_t* nua = nullptr;
  nua_handle_t* registration = nullptr;
  int registration_attempts = 0;
  std::string registration_challenge;
  su_wait_t wait{};
  su_timer_t* timer = nullptr;
  bool shut_down = false;
  // Keeps each SipCall alive while nua holds a raw pointer to it as the handle's magic.
  // IncomingInvite and Session::Dial add a call, Terminated takes it out again after unbinding the
  // handle.
  std::vector<std::shared_ptr<SipCall>> calls;
  // IPv4 addresses in network byte order, as getaddrinfo and the socket address give them, so
  // Allowed can compare them without conversion. They are resolved once in the constructor and
  // only read afterwards.
  std::vector<in_addr_t> allowed;
  DropLog refused{std::chrono::seconds(60)};
  std::mt19937_64 random{std::random_device{}()};
  // Shared with the other threads.
  std::mutex mutex;
  // Signalled both for a new entry in incoming and for a new registration state. A waiter may
  // therefore wake for the other event and must test its own condition again.
  std::condition_variable changed;
  std::deque<std::function<void()>> posted;
  std::deque<std::shared_ptr<SipCall>> incoming;
  SipAgent::Registration registration_state = SipAgent::Registration::kNone;
  std::string registration_text;
  bool stop = false;
  // TLS: the folder sofia reads agent.pem and cafile.pem from (ours, 0700).
  std::string tls_folder;

  // Looks the call up by its handle and returns an owning pointer, so the call outlives an event
  // that removes it from the list. Null for a handle that belongs to no call, such as the one for
  // the registration.
  std::shared_ptr<SipCall> Find(nua_handle_t* handle) {
    for (auto& call : calls) {
      if (call->handle_ == handle)
        return call;
    }
    return nullptr;
  }
};

namespace {

// Calls that ring in and wait for a line; more get 486.
constexpr size_t kMaxWaitingCalls = 64;
// A caller whose far end has not moved to T.38 this long after the answer
// (its CED and preamble are over by then) asks for T.38 itself.
constexpr auto kCallerT38Delay = std::chrono::seconds(4);
// How long a call out over TLS may go without any response.
constexpr auto kTlsSilence = std::chrono::seconds(8);

std::string StatusText(int status, const char* phrase) {
  return std::to_string(status) + " " + (phrase != nullptr ? phrase : "");
}

// Resolves a host name to its IPv4 addresses (for the peer check).
std::vector<in_addr_t> Resolve(const std::string& host) {
  // Stays empty for an empty name or a failed lookup, so an unknown peer adds nothing to the
  // allowed list and raises no error.
  std::vector<in_addr_t> out;
  if (host.empty())
    return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type makes getaddrinfo list an address once instead of once per type; only
  // the address is used, so the type does not matter otherwise.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    return out;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next)
    out.push_back(reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return out;
}

// The address of this host that packets to `host` leave from (what the far
// end must send media to when SIP listens on every address).
std::string RouteAddress(const std::string& host) {
  auto targets = Resolve(host.empty() ? "127.0.0.1" : host);
  std::string address = "127.0.0.1";
  if (targets.empty())
    return address;
  // Connecting a UDP socket sends no packet. It only makes the kernel choose a route and with it a
  // source address, which getsockname then reads. Any failure on the way leaves the loopback
  // address as the result.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return address;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(5060);
  target.sin_addr.s_addr = targets.front();
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  char text[INET_ADDRSTRLEN] = "";
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr)
    address = text;
  close(fd);
  return address;
}

std::string Payload(const sip_t* sip) {
  // A message without a body gives an empty string, which the callers pass on to ParseSdp like any
  // other text. The length comes from pl_len, so the body need not end in a zero byte.
  if (sip == nullptr || sip->sip_payload == nullptr || sip->sip_payload->pl_data == nullptr)
    return {};
  return std::string(sip->sip_payload->pl_data, sip->sip_payload->pl_len);
}

bool IsDialCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#';
}

}  // namespace

CallEnd CallEndOfStatus(int status) {
  // Sorts the final answer to an INVITE that failed. 401, 407 and 904 do not get this far, since
  // InviteResponse deals with them first; whatever is not listed, for example 403 or 488, counts
  // as refused.
  switch (status) {
    case 486:
    case 600:
      return CallEnd::kBusy;
    case 404:
    case 484:
    case 604:
      return CallEnd::kUnknownNumber;
    // 487 is what a far end answers to an INVITE that was cancelled. When Tick or HangUp cancelled
    // it, the call has ended already and End keeps the earlier reason.
    case 408:
    case 480:
    case 487:
      return CallEnd::kNoAnswer;
    case 500:
    case 502:
    case 503:
    case 504:
      return CallEnd::kUnavailable;
    default:
      return CallEnd::kRefused;
  }
}

SipCall::State SipCall::state() const {
  // Each getter takes the lock for itself, so two calls in a row are not one snapshot. End writes
  // state, reason and text under a single lock and the first end stays, so once kEnded has been
  // seen, end() and end_text() no longer change.
  std::lock_guard lock(mutex_);
  return state_;
}

CallEnd SipCall::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::string SipCall::end_text() const {
  std::lock_guard lock(mutex_);
  return end_text_;
}

std::shared_ptr<FaxStream> SipCall::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

bool SipCall::t38() const {
  std::lock_guard lock(mutex_);
  return t38_;
}

std::shared_ptr<FaxStream> SipCall::TakeReplacement() {
  // Hands out the T.38 stream once after StartT38 has put it in place of an earlier one; later
  // calls give null until another swap. A call that began on T.38 never sets the flag, because no
  // stream was replaced.
  std::lock_guard lock(mutex_);
  if (!replaced_)
    return nullptr;
  replaced_ = false;
  return stream_;
}

namespace {

// Everything below runs on the agent's thread.
class Session {
 public:
  // Keeps references to the agent's account, loop and log. The agent's thread makes the Session
  // and deletes it before it finishes, so they stay valid for as long as it exists.
  Session(SipAgent::Impl& impl, const SipAccount& account, MediaLoop& loop,
          const SipAgent::Log& log)
      : impl_(impl), account_(account), loop_(loop), log_(log) {}

  // The account as its lines and the panel name it.
  std::string AccountName() const {
    return "sip:" + account_.user + "@" + account_.registrar_host + ":" +
           std::to_string(account_.registrar_port);
  }

  std::string MediaAddress() const {
    // The constructor of SipAgent fills media_address when SIP listens on every address, so the
    // wildcard address is not written into a description as the place to send media to.
    return account_.media_address.empty() ? account_.local_address : account_.media_address;
  }

  SessionDescription Description() {
    SessionDescription description;
    // The shift clears the top bit and keeps the id below 2^63, so a far end that reads it as a
    // signed 64-bit number does not see a negative one.
    description.session_id = impl_.random() >> 1;
    description.session_version = 1;
    description.origin_address = description.address = MediaAddress();
    return description;
  }

  SdpMedia AudioMedia(uint16_t port, std::vector<int> payloads) {
    SdpMedia audio;
    audio.kind = SdpMedia::Kind::kAudio;
    audio.port = port;
    audio.protocol = "RTP/AVP";
    audio.payloads = std::move(payloads);
    return audio;
  }

  SdpMedia ImageMedia(uint16_t port, const T38Params& params) {
    SdpMedia image;
    image.kind = SdpMedia::Kind::kImage;
    image.port = port;
    image.protocol = "udptl";
    image.is_t38 = true;
    image.t38 = params;
    return image;
  }

  void Log(const std::string& text) {
    if (log_)
      log_(text);
  }

  void End(const std::shared_ptr<SipCall>& call, CallEnd end, const std::string& text) {
    std::shared_ptr<FaxStream> stream;
    {
      std::lock_guard lock(call->mutex_);
      // The first end wins. When HangUp has ended a call with kNone, the later "the far end hung
      // up" from Terminated returns here. End sends no SIP message itself: BYE, CANCEL or a
      // refusal is up to whoever calls it.
      if (call->state_ == SipCall::State::kEnded)
        return;
      call->state_ = SipCall::State::kEnded;
      call->end_ = end;
      call->end_text_ = text;
      stream = call->stream_;
    }
    // The stream was copied under the lock and is removed after its release, so the media loop is
    // not entered with the call's mutex held.
    if (stream)
      loop_.Remove(stream.get());
  }

  // Moves the call to T.38 as the far end's description asks; false when
  // it offers no T.38 stream we can use.
  bool StartT38(const std::shared_ptr<SipCall>& call, const SessionDescription& far) {
    // t38_socket_ must be bound before this is called, by T38Offer when we ask or by
    // IncomingReinvite when the far end does. A false return has changed nothing: the call keeps
    // its present stream and the socket is still there for the caller to drop.
    const SdpMedia* image = far.Find(SdpMedia::Kind::kImage);
    if (image == nullptr || !image->is_t38 || !account_.t38 || !call->t38_socket_)
      return false;
    auto remote = Ipv4Address(image->address, image->port);
    if (!remote)
      return false;
    auto stream = MakeT38Stream(call, *image, *remote);
    std::shared_ptr<FaxStream> old;
    {
      // Stream, T.38 flag and replacement flag change under one lock, so another thread cannot see
      // the new stream with the old flags. The call's user learns of the swap through
      // TakeReplacement.
      std::lock_guard lock(call->mutex_);
      old = call->stream_;
      call->stream_ = stream;
      call->t38_ = true;
      call->replaced_ = old != nullptr;
    }
    loop_.Add(stream);
    if (old)
      loop_.Remove(old.get());
    return true;
  }

  std::shared_ptr<FaxStream> MakeT38Stream(const std::shared_ptr<SipCall>& call,
                                           const SdpMedia& image, const sockaddr_in& remote) {
    T38StreamSettings settings;
    settings.control_redundancy = account_.control_redundancy;
    settings.image_redundancy = account_.image_redundancy;
    settings.far = AnswerT38(image.t38, account_.t38_params);
    // The limits on datagram and buffer are taken from the far end's own description rather than
    // from the merged answer, because they say how much it can receive from us.
    settings.far.max_datagram = image.t38.max_datagram;
    settings.far.max_buffer = image.t38.max_buffer;
    auto stream = std::make_shared<T38Stream>(
        std::move(*call->t38_socket_), remote, call->calling_, settings,
        [this](const std::string& text) { Log(text); }, FaxStream::Drive::kByOwner);
    // The socket now lives in the stream. Emptying the optional makes a second StartT38 without a
    // new bind return false instead of using a socket that was moved away.
    call->t38_socket_.reset();
    return stream;
  }

  void Connected(const std::shared_ptr<SipCall>& call) {
    std::lock_guard lock(call->mutex_);
    // A call that has ended stays ended, even if its answer comes through afterwards.
    // connected_at_ is where Tick starts counting the delay after which a caller asks for T.38.
    if (call->state_ != SipCall::State::kEnded)
      call->state_ = SipCall::State::kConnected;
    call->connected_at_ = std::chrono::steady_clock::now();
  }

  // Notes the session timer a message of the dialog sets: the 2xx to our
  // INVITE (the far end answers as UAS), or the far end's INVITE or UPDATE
  // (it asks as UAC; nua answers it as we are set up to).
  void NoteSessionTimer(const std::shared_ptr<SipCall>& call, const sip_t* sip, bool far_is_uac) {
    if (sip == nullptr)
      return;
    // Each INVITE, UPDATE or 2xx that passes here restarts the clock ExpiredText measures from.
    call->refreshed_at_ = std::chrono::steady_clock::now();
    const sip_session_expires_t* expires = sip->sip_session_expires;
    const bool far_has_timer =
        sip_has_feature(sip->sip_supported, "timer") || sip_has_feature(sip->sip_require, "timer");
    if (expires == nullptr) {
      // A 2xx without one: the session has no timer. A request without
      // one: nua answers with ours, the caller refreshing if it can.
      call->session_interval_ = far_is_uac ? account_.session_expires : 0;
      call->far_refreshes_ = far_is_uac && far_has_timer;
      return;
    }
    call->session_interval_ = static_cast<int>(expires->x_delta);
    // In a request the shorter interval counts: with session_expires at 1800, a far end asking for
    // 3600 gets 1800 and one asking for 600 gets 600. A 2xx to our INVITE states the agreed value,
    // so it is taken unchanged.
    if (far_is_uac)
      call->session_interval_ = std::min(call->session_interval_, account_.session_expires);
    // The names refer to roles in this one transaction, so the same word means different sides.
    // "uac" in the far end's INVITE makes the far end the refresher; in a 2xx to our INVITE the
    // UAC is us, and far_refreshes_ becomes false.
    const char* refresher = expires->x_refresher;
    if (refresher != nullptr && su_casematch(refresher, "uac"))
      call->far_refreshes_ = far_is_uac;
    else if (refresher != nullptr && su_casematch(refresher, "uas"))
      call->far_refreshes_ = !far_is_uac;
    else
      // RFC 4028: with none named, the UAS makes the UAC the refresher.
      call->far_refreshes_ = far_is_uac && far_has_timer;
  }

  // Why nua ended a call on its own: a session the far end was to refresh
  // and did not (nua sends BYE shortly before it would run out).
  std::optional<std::string> ExpiredText(const std::shared_ptr<SipCall>& call) const {
    // Half the interval is enough as a test, because nua gives up somewhat before the full time.
    // With 1800 seconds the last refresh must be at least 900 seconds old; a call that ends
    // earlier, or one we were to refresh ourselves, has another cause and gives no text.
    if (!call->far_refreshes_ || call->session_interval_ <= 0 ||
        std::chrono::steady_clock::now() - call->refreshed_at_ <
            std::chrono::seconds(call->session_interval_ / 2))
      return std::nullopt;
    return "the SIP session expired: the far end did not refresh it within " +
           std::to_string(call->session_interval_) + " seconds";
  }

  // Why nua ended a call by itself, where it is not the far end's BYE:
  // a session timer run out, or a caller that never acknowledged our
  // answer (nua gives up after 32 s).
  void EndedByAgent(const std::shared_ptr<SipCall>& call) {
    if (call->state() == SipCall::State::kEnded)
      return;
    // When neither case fits, the call is left as it is, and Terminated then gives the general
    // reason. The ACK test holds only for calls we answered, since acked_ is set for those alone.
    if (auto expired = ExpiredText(call))
      End(call, CallEnd::kExpired, *expired);
    else if (!call->calling_ && !call->acked_ && call->state() == SipCall::State::kConnected)
      End(call, CallEnd::kHungUp, "the caller never confirmed our answer (no ACK came)");
  }

  // A BYE that nua sent by itself has been answered (ours ended the call
  // before it went).
  void OwnBye(const std::shared_ptr<SipCall>& call) { EndedByAgent(call); }

  // Our description for a move to T.38.
  std::string T38Offer(const std::shared_ptr<SipCall>& call) {
    // Port 0 lets the system pick a free port, which the offer then names. The socket waits in the
    // call until the answer comes: StartT38 moves it into the new stream, or InviteResponse drops
    // it.
    call->t38_socket_ = UdpSocket::Bind(account_.local_address, 0);
    auto description = Description();
    description.media.push_back(ImageMedia(call->t38_socket_->port(), account_.t38_params));
    return WriteSdp(description);
  }

  void SendT38Offer(const std::shared_ptr<SipCall>& call) {
    // Three places ask for the move: the ACK to our answer, Tick every 200 ms, and RequestT38. The
    // flag set below lets one offer go out per call, and it is not cleared after a refusal, so a
    // far end that declines is not asked again. Once pages have started the stream is no longer
    // changed.
    if (call->reinvite_sent_ || call->handle_ == nullptr || !account_.t38 || call->pages_started_ ||
        call->t38())
      return;
    call->reinvite_sent_ = true;
    std::string sdp = T38Offer(call);
    nua_invite(static_cast<nua_handle_t*>(call->handle_),
               SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(sdp.c_str()),
               TAG_END());
  }

  bool Authenticate(nua_handle_t* handle, int& attempts, const sip_t* sip) {
    // A second challenge after our answer means the credentials (or the
    // nonce handling) are wrong: asking again would only loop.
    if (++attempts > 2 || sip == nullptr)
      return false;
    const msg_auth_t* challenge = sip->sip_www_authenticate != nullptr
                                      ? sip->sip_www_authenticate
                                      : sip->sip_proxy_authenticate;
    if (challenge == nullptr || challenge->au_scheme == nullptr)
      return false;
    // The value found still carries its quotation marks, and nua_authenticate wants them, which is
    // why the fallback is a quoted empty string. Scheme Digest, realm "pbx" and user 301 give
    // Digest:"pbx":301: followed by the password.
    const char* realm = msg_params_find(challenge->au_params, "realm=");
    std::string user = account_.auth_user.empty() ? account_.user : account_.auth_user;
    std::string credentials = std::string(challenge->au_scheme) + ":" +
                              (realm != nullptr ? realm : "\"\"") + ":" + user + ":" +
                              account_.password;
    nua_authenticate(handle, NUTAG_AUTH(credentials.c_str()), TAG_END());
    return true;
  }

  bool Allowed(nua_t* nua) {
    // nua_current_request is valid only inside the callback for that event, so this check cannot
    // be put off to posted work. The port is ignored; a request whose source is unknown or not
    // IPv4 is turned down.
    msg_t* request = nua_current_request(nua);
    su_addrinfo_t* info = request != nullptr ? msg_addrinfo(request) : nullptr;
    if (info == nullptr || info->ai_addr == nullptr || info->ai_family != AF_INET)
      return false;
    in_addr_t source = reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr.s_addr;
    for (in_addr_t allowed : impl_.allowed) {
      if (allowed == source)
        return true;
    }
    return false;
  }

  void Refuse(const std::string& reason) {
    if (auto text = impl_.refused.Note(reason))
      Log(*text);
  }

  void IncomingInvite(nua_t* nua, nua_handle_t* handle, const sip_t* sip) {
    // The source is compared before the body is parsed, so text from other addresses does not
    // reach ParseSdp. Here and in the refusals below no SipCall exists yet, so the handle has to
    // be destroyed on the spot; Terminated would never see it.
    if (!Allowed(nua)) {
      nua_respond(handle, SIP_403_FORBIDDEN, TAG_END());
      nua_handle_destroy(handle);
      Refuse(
          "SIP call refused (403): it came from an address that is neither the registrar "
          "nor a configured peer");
      return;
    }
    std::string error;
    auto offer = ParseSdp(Payload(sip), error);
    if (!offer || (offer->Find(SdpMedia::Kind::kAudio) == nullptr &&
                   offer->Find(SdpMedia::Kind::kImage) == nullptr)) {
      nua_respond(handle, SIP_488_NOT_ACCEPTABLE, TAG_END());
      nua_handle_destroy(handle);
      Refuse("SIP call refused (488): its session description " +
             (offer ? std::string("offers no audio or image stream") : "does not parse: " + error));
      return;
    }
    size_t waiting = 0;
    // The comparison yields 0 or 1. Only calls that ring in are counted, as an outgoing call is in
    // kRinging too while the far end rings. With 64 waiting, the next one gets 486.
    for (auto& call : impl_.calls)
      waiting += call->state() == SipCall::State::kRinging && !call->calling_;
    if (waiting >= kMaxWaitingCalls) {
      nua_respond(handle, SIP_486_BUSY_HERE, TAG_END());
      nua_handle_destroy(handle);
      Refuse("SIP call refused (486): too many calls wait for a line");
      return;
    }
    // The fields are set without the call's lock because no other thread knows the call until it
    // is put into the incoming queue at the end.
    auto call = std::make_shared<SipCall>();
    call->calling_ = false;
    call->handle_ = handle;
    call->state_ = SipCall::State::kRinging;
    call->started_ = std::chrono::steady_clock::now();
    // The request URI comes first, as it holds the number the call was routed to; To is the
    // fallback when it has no user part. The number is cut to 64 characters.
    const url_t* url = sip->sip_request != nullptr ? sip->sip_request->rq_url : nullptr;
    if ((url == nullptr || url->url_user == nullptr) && sip->sip_to != nullptr)
      url = sip->sip_to->a_url;
    if (url != nullptr && url->url_user != nullptr)
      call->called_number_ = std::string(url->url_user).substr(0, 64);
    // The stream the answer will take: T.38 where the caller offers it
    // (and we take it), else G.711.
    const SdpMedia* image = offer->Find(SdpMedia::Kind::kImage);
    const SdpMedia* audio = offer->Find(SdpMedia::Kind::kAudio);
    // The stream gets its socket now, so the port is known when the answer is written, but it
    // joins the media loop only in Answer. An image stream that cannot be used falls through to
    // the audio stream of the same offer.
    if (image != nullptr && image->is_t38 && account_.t38 &&
        Ipv4Address(image->address, image->port)) {
      call->t38_socket_ = UdpSocket::Bind(account_.local_address, 0);
      call->stream_ = MakeT38Stream(call, *image, *Ipv4Address(image->address, image->port));
      call->t38_ = true;
    } else if (audio != nullptr && ChooseG711(*audio) && Ipv4Address(audio->address, audio->port)) {
      G711StreamSettings settings;
      settings.payload_type = *ChooseG711(*audio);
      call->stream_ = std::make_shared<G711Stream>(
          UdpSocket::Bind(account_.local_address, 0), *Ipv4Address(audio->address, audio->port),
          false, settings, [this](const std::string& text) { Log(text); },
          FaxStream::Drive::kByOwner);
    } else {
      nua_respond(handle, SIP_488_NOT_ACCEPTABLE, TAG_END());
      nua_handle_destroy(handle);
      Refuse("SIP call refused (488): it offers neither G.711 nor T.38");
      return;
    }
    NoteSessionTimer(call, sip, true);
    // The offer is kept because the answer, which may follow much later, has to mirror its
    // streams.
    offers_[call.get()] = *offer;
    nua_handle_bind(handle, call.get());
    impl_.calls.push_back(call);
    nua_respond(handle, SIP_180_RINGING, TAG_END());
    {
      // Queued last: from here on another thread may take the call, so its stream, handle and
      // offer have to be in place. An Answer it posts runs on this thread and so cannot overtake
      // this method.
      std::lock_guard lock(impl_.mutex);
      impl_.incoming.push_back(call);
    }
    impl_.changed.notify_all();
  }

  void Answer(const std::shared_ptr<SipCall>& call) {
    // Does nothing if the caller has hung up in the meantime or the call was answered before,
    // since Connected has moved it out of kRinging by then.
    if (call->handle_ == nullptr || call->state() != SipCall::State::kRinging)
      return;
    auto handle = static_cast<nua_handle_t*>(call->handle_);
    // A copy, because the entry is erased next while the pointers found below must stay valid
    // until the answer is written.
    SessionDescription offer = offers_[call.get()];
    offers_.erase(call.get());
    auto stream = call->stream();
    bool t38 = call->t38();
    const SdpMedia* image = offer.Find(SdpMedia::Kind::kImage);
    const SdpMedia* audio = offer.Find(SdpMedia::Kind::kAudio);
    const SdpMedia* taken = t38 ? image : audio;
    auto description = Description();
    // The answer has the offer's streams in the offer's order (RFC 3264),
    // the one we take with our port, the others with port 0.
    for (const auto& media : offer.media) {
      if (media.kind == SdpMedia::Kind::kOther)
        continue;
      // Streams are told apart by address, not by content, so the loop must go over the same offer
      // that taken points into, and by reference. An offer of audio and T.38 is answered with
      // audio on port 0 and the image stream on our port.
      if (&media == taken && t38) {
        description.media.push_back(
            ImageMedia(stream->local_port(), AnswerT38(media.t38, account_.t38_params)));
      } else if (&media == taken) {
        description.media.push_back(AudioMedia(stream->local_port(), {*ChooseG711(media)}));
      } else {
        SdpMedia refused = media;
        refused.port = 0;
        description.media.push_back(refused);
      }
    }
    // The stream runs before the 200 goes out, because the caller may send media as soon as it has
    // the answer.
    loop_.Add(stream);
    std::string sdp = WriteSdp(description);
    nua_respond(handle, SIP_200_OK, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                SIPTAG_PAYLOAD_STR(sdp.c_str()), TAG_END());
    Connected(call);
  }

  void IncomingReinvite(const std::shared_ptr<SipCall>& call, nua_handle_t* handle,
                        const sip_t* sip) {
    NoteSessionTimer(call, sip, true);
    std::string error;
    auto offer = ParseSdp(Payload(sip), error);
    const SdpMedia* image = offer ? offer->Find(SdpMedia::Kind::kImage) : nullptr;
    if (image != nullptr && image->is_t38 && account_.t38 && !call->pages_started_ &&
        !call->t38()) {
      call->t38_socket_ = UdpSocket::Bind(account_.local_address, 0);
      // Read before StartT38, which moves the socket into the new stream and empties t38_socket_.
      uint16_t port = call->t38_socket_->port();
      if (StartT38(call, *offer)) {
        auto description = Description();
        for (const auto& media : offer->media) {
          if (&media == image) {
            description.media.push_back(
                ImageMedia(port, AnswerT38(media.t38, account_.t38_params)));
          } else if (media.kind != SdpMedia::Kind::kOther) {
            SdpMedia refused = media;
            refused.port = 0;
            description.media.push_back(refused);
          }
        }
        std::string sdp = WriteSdp(description);
        nua_respond(handle, SIP_200_OK, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                    SIPTAG_PAYLOAD_STR(sdp.c_str()), TAG_END());
        return;
      }
    }
    // A session refresh (RFC 4028) offers the streams we are on already:
    // answered with them as they are, so the call goes on.
    auto stream = call->stream();
    const SdpMedia* audio = offer ? offer->Find(SdpMedia::Kind::kAudio) : nullptr;
    // Picks the stream of the kind the call is on now; audio with port 0 is a stream switched off
    // and does not count. A call on T.38 that is offered audio alone finds nothing here, gets 488
    // and stays on T.38.
    const SdpMedia* same = call->t38() ? (image != nullptr && image->is_t38 ? image : nullptr)
                                       : (audio != nullptr && audio->port != 0 ? audio : nullptr);
    std::optional<int> payload =
        same == audio && audio != nullptr ? ChooseG711(*audio) : std::optional<int>{};
    // The answer repeats the local port of the running stream, which is neither replaced nor
    // restarted. On G.711 the offer must also hold a payload type ChooseG711 accepts.
    if (stream && same != nullptr && (call->t38() || payload)) {
      auto description = Description();
      for (const auto& media : offer->media) {
        if (&media == same && call->t38()) {
          description.media.push_back(
              ImageMedia(stream->local_port(), AnswerT38(media.t38, account_.t38_params)));
        } else if (&media == same) {
          description.media.push_back(AudioMedia(stream->local_port(), {*payload}));
        } else if (media.kind != SdpMedia::Kind::kOther) {
          SdpMedia refused = media;
          refused.port = 0;
          description.media.push_back(refused);
        }
      }
      std::string sdp = WriteSdp(description);
      nua_respond(handle, SIP_200_OK, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                  SIPTAG_PAYLOAD_STR(sdp.c_str()), TAG_END());
      return;
    }
    // A move we cannot make keeps the call as it is.
    if (!offer)
      Refuse("SIP re-INVITE refused (488): its session description does not parse: " + error);
    nua_respond(handle, SIP_488_NOT_ACCEPTABLE, TAG_END());
  }

  void InviteResponse(const std::shared_ptr<SipCall>& call, nua_handle_t* handle, int status,
                      const char* phrase, const sip_t* sip) {
    // Read before anything below can change the state: a response on a connected call belongs to
    // our re-INVITE, not to the INVITE that set the call up. Challenges are dealt with first
    // because either of the two may meet one.
    bool connected = call->state() == SipCall::State::kConnected;
    // Any response counts, even 100 Trying; it takes the call out of Tick's test for a silent TLS
    // connection.
    call->heard_ = true;
    // sofia answers 904 itself when a challenge comes again after our
    // credentials: they were refused.
    if (status == 401 || status == 407 || status == 904) {
      // Keeps the provider's own words, since 904 is made up by sofia and would tell an
      // administrator nothing about what the provider said.
      if (status != 904)
        call->challenge_ = StatusText(status, phrase);
      if (status == 904 || !Authenticate(handle, call->auth_attempts_, sip)) {
        End(call, CallEnd::kRefused,
            "the provider refused our credentials (" +
                (call->challenge_.empty() ? StatusText(status, phrase) : call->challenge_) + ")");
        nua_cancel(handle, TAG_END());
      }
      return;
    }
    if (connected) {
      // The answer to our re-INVITE: T.38, or the call stays on G.711.
      if (status >= 200 && status < 300) {
        NoteSessionTimer(call, sip, false);
        std::string error;
        auto answer = ParseSdp(Payload(sip), error);
        if (!answer || !StartT38(call, *answer))
          call->t38_socket_.reset();
      } else if (status >= 300) {
        call->t38_socket_.reset();
      }
      return;
    }
    if (status < 200) {
      // 100 Trying says only that the request arrived; 180 and the other provisional answers above
      // it count as ringing. Only a call still in kCalling moves, so one that was ended in the
      // meantime is not revived.
      if (status >= 180) {
        std::lock_guard lock(call->mutex_);
        if (call->state_ == SipCall::State::kCalling)
          call->state_ = SipCall::State::kRinging;
      }
      return;
    }
    if (status < 300) {
      std::string error;
      auto answer = ParseSdp(Payload(sip), error);
      const SdpMedia* audio = answer ? answer->Find(SdpMedia::Kind::kAudio) : nullptr;
      auto payload = audio != nullptr ? ChooseG711(*audio) : std::nullopt;
      auto remote = audio != nullptr ? Ipv4Address(audio->address, audio->port) : std::nullopt;
      auto stream = std::dynamic_pointer_cast<G711Stream>(call->stream());
      if (!payload || !remote || !stream) {
        End(call, CallEnd::kRefused,
            "the far end answered with no G.711 stream" +
                (answer ? std::string() : " (its session description: " + error + ")"));
        // After a 2xx the dialog exists at the far end, so it has to be ended with BYE; a CANCEL
        // would come too late.
        nua_bye(handle, TAG_END());
        return;
      }
      // SipAgent::Dial made the stream with an empty far address, so it needs the real address and
      // payload type before the loop starts to drive it.
      stream->Configure(*remote, *payload);
      loop_.Add(stream);
      NoteSessionTimer(call, sip, false);
      Connected(call);
      return;
    }
    End(call, CallEndOfStatus(status), StatusText(status, phrase));
  }

  void Dial(const std::shared_ptr<SipCall>& call, const std::string& number) {
    std::string uri;
    // A full SIP URI is used as it stands, with no filtering and no host added.
    if (number.rfind("sip:", 0) == 0) {
      uri = number;
    } else {
      // Spaces, brackets, hyphens and letters are dropped: "(030) 12-34" dials 0301234. If nothing
      // is left, the call ends at once with a text instead of going out to an empty user.
      std::string digits;
      for (char c : number) {
        if (IsDialCharacter(c))
          digits += c;
      }
      std::string host = account_.domain.empty() ? account_.registrar_host : account_.domain;
      if (digits.empty() || host.empty()) {
        End(call, CallEnd::kRefused,
            digits.empty() ? "nothing to dial in \"" + number + "\""
                           : "no registrar or peer to send the call to");
        return;
      }
      uri = "sip:" + digits + "@" + host;
      // With registrar host pbx on port 5070, dialling 301 gives sip:301@pbx:5070. With a domain
      // set the URI carries no port, because the request goes through the proxy the constructor
      // gave nua, which holds the registrar's host and port.
      if (account_.domain.empty() && account_.registrar_port != 5060)
        uri += ":" + std::to_string(account_.registrar_port);
    }
    auto handle = nua_handle(impl_.nua, call.get(), SIPTAG_TO_STR(uri.c_str()), TAG_END());
    if (handle == nullptr) {
      End(call, CallEnd::kRefused, "cannot call " + uri);
      return;
    }
    call->handle_ = handle;
    call->started_ = std::chrono::steady_clock::now();
    // nua keeps the bare pointer given to nua_handle, so the list has to own the call from now on.
    // Events for the handle are delivered on this same thread, so none can come in before this
    // line.
    impl_.calls.push_back(call);
    auto description = Description();
    // The first offer is G.711 only, in both its forms; T.38 follows by re-INVITE once the call is
    // up.
    description.media.push_back(
        AudioMedia(call->stream()->local_port(), {kPayloadPcmu, kPayloadPcma}));
    std::string sdp = WriteSdp(description);
    nua_invite(handle, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(sdp.c_str()),
               TAG_END());
  }

  void HangUp(const std::shared_ptr<SipCall>& call) {
    auto handle = static_cast<nua_handle_t*>(call->handle_);
    // Taken before End, which sets kEnded and would hide which message is due: BYE for a connected
    // call, CANCEL for one going out, 480 for one still ringing in. The call stays in the list
    // until nua reports it terminated.
    SipCall::State state = call->state();
    End(call, CallEnd::kNone, "");
    if (handle == nullptr)
      return;
    if (state == SipCall::State::kConnected)
      nua_bye(handle, TAG_END());
    else if (call->calling_)
      nua_cancel(handle, TAG_END());
    else
      nua_respond(handle, SIP_480_TEMPORARILY_UNAVAILABLE, TAG_END());
  }

  void Terminated(const std::shared_ptr<SipCall>& call) {
    // Tries the particular reasons first, then the general one. End ignores whatever comes after
    // the first, so a reason from a BYE, a CANCEL or our own hang-up is kept as well.
    EndedByAgent(call);
    End(call, CallEnd::kHungUp, "the far end hung up");
    if (call->handle_ != nullptr) {
      // Unbinding first means an event still under way for this handle carries no magic and is not
      // taken for one of this call. Clearing handle_ lets posted work that comes later see that
      // nothing is left to send on.
      nua_handle_bind(static_cast<nua_handle_t*>(call->handle_), nullptr);
      nua_handle_destroy(static_cast<nua_handle_t*>(call->handle_));
      call->handle_ = nullptr;
    }
    offers_.erase(call.get());
    // The caller must hold its own pointer to the call and not pass an element of this list,
    // because the erase below moves and destroys elements while call is still a reference.
    auto& calls = impl_.calls;
    calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
  }

  // Every 200 ms: calls that ring too long, callers that wait for T.38.
  void Tick() {
    auto now = std::chrono::steady_clock::now();
    // Goes over a copy, since Terminated removes calls from the real list.
    for (auto& call : std::vector<std::shared_ptr<SipCall>>(impl_.calls)) {
      auto state = call->state();
      if (call->calling_ && state == SipCall::State::kCalling && !call->heard_ &&
          account_.transport == "tls" && now - call->started_ > kTlsSilence) {
        // sofia drops a TLS connection whose certificate fails quietly and
        // lets the INVITE time out; a far end that takes the connection
        // answers 100 Trying at once.
        End(call, CallEnd::kRefused,
            "no TLS session with the far end within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kTlsSilence).count()) +
                " seconds; its certificate may not be signed by the CA in tls_ca, may have "
                "expired or name another host, or it does not answer");
        Terminated(call);
      } else if (call->calling_ &&
                 (state == SipCall::State::kCalling || state == SipCall::State::kRinging) &&
                 now - call->started_ > std::chrono::seconds(account_.ring_seconds)) {
        // The time runs from the dialling, not from the first ring. End sets kEnded, so the
        // following ticks pass the call by and CANCEL is sent once.
        auto handle = static_cast<nua_handle_t*>(call->handle_);
        End(call, CallEnd::kNoAnswer,
            "no answer within " + std::to_string(account_.ring_seconds) + " seconds");
        if (handle != nullptr)
          nua_cancel(handle, TAG_END());
      } else if (call->calling_ && state == SipCall::State::kConnected &&
                 now - call->connected_at_ > kCallerT38Delay) {
        SendT38Offer(call);
      }
    }
  }

  // Offers of calls that ring in and are not answered yet. The key is a bare pointer, so the entry
  // has to go before the call can be freed and its address used again; Answer and Terminated both
  // erase it.
  std::unordered_map<SipCall*, SessionDescription> offers_;

 private:
  SipAgent::Impl& impl_;
  const SipAccount& account_;
  MediaLoop& loop_;
  const SipAgent::Log& log_;
};

Session* SessionOf(SipAgent::Impl& impl);

void Callback(nua_event_t event, int status, char const* phrase, nua_t* nua, nua_magic_t* magic,
              nua_handle_t* handle, nua_hmagic_t* hmagic, sip_t const* sip, tagi_t tags[]) {
  auto& impl = *static_cast<SipAgent::Impl*>(magic);
  Session& session = *SessionOf(impl);
  // nua is C code, so an exception must not leave this function and unwind through its frames.
  try {
    // hmagic only tells whether the handle was bound to a call; the pointer itself is not
    // followed. The registration and a first INVITE have none, which is how an INVITE below is
    // told from a re-INVITE.
    auto call = hmagic != nullptr ? impl.Find(handle) : nullptr;
    switch (event) {
      case nua_r_register: {
        if (status < 200)
          break;
        SipAgent::Registration state = SipAgent::Registration::kRegistered;
        std::string text = StatusText(status, phrase);
        if (status == 401 || status == 407) {
          // Remembered for a 904 that may follow. When the challenge can be answered the state
          // stays as it was, and the next response decides.
          impl.registration_challenge = text;
          if (session.Authenticate(handle, impl.registration_attempts, sip))
            break;
          state = SipAgent::Registration::kFailed;
        } else if (status == 904) {
          // sofia's own answer to a challenge that came again: the
          // credentials were refused.
          state = SipAgent::Registration::kFailed;
          if (!impl.registration_challenge.empty())
            text = impl.registration_challenge;
        } else if (status >= 300) {
          state = SipAgent::Registration::kFailed;
        } else {
          // A success allows fresh challenges again, since later refreshes of the binding use the
          // same counter.
          impl.registration_attempts = 0;
        }
        {
          std::lock_guard lock(impl.mutex);
          // The text is renewed every time, but a line is logged only on the change to failed, so
          // a registration that keeps failing does not fill the log.
          bool changed = impl.registration_state != state;
          impl.registration_state = state;
          impl.registration_text = text;
          if (changed && state == SipAgent::Registration::kFailed)
            session.Log("SIP registration of " + session.AccountName() + " failed: " + text);
        }
        impl.changed.notify_all();
        break;
      }
      case nua_i_invite:
        if (call)
          session.IncomingReinvite(call, handle, sip);
        else
          session.IncomingInvite(nua, handle, sip);
        break;
      case nua_r_invite:
        if (call)
          session.InviteResponse(call, handle, status, phrase, sip);
        break;
      case nua_i_cancel:
        // Only the state changes here, for CANCEL and BYE alike. The handle and the list entry go
        // when nua reports the terminated state.
        if (call)
          session.End(call, CallEnd::kHungUp, "the caller hung up before the call was answered");
        break;
      case nua_i_bye:
        if (call)
          session.End(call, CallEnd::kHungUp, "the far end hung up");
        break;
      case nua_r_bye:
        if (call && status >= 200)
          session.OwnBye(call);
        break;
      case nua_i_update:
        // A session refresh by UPDATE (nua answers it).
        if (call)
          session.NoteSessionTimer(call, sip, true);
        break;
      case nua_i_ack:
        // Our answering terminal's CED is on its way: ask for T.38 now.
        if (call && !call->calling_) {
          call->acked_ = true;
          session.SendT38Offer(call);
        }
        break;
      case nua_i_state: {
        int state = nua_callstate_init;
        // The call state comes as a tag of the event. Terminated is reached for calls however they
        // ended, which makes it the place for the final cleanup.
        tl_gets(tags, NUTAG_CALLSTATE_REF(state), TAG_END());
        if (state == nua_callstate_terminated && call)
          session.Terminated(call);
        break;
      }
      case nua_r_shutdown:
        if (status >= 200)
          impl.shut_down = true;
        break;
      default:
        break;
    }
  } catch (const std::exception& error) {
    // A failure inside one call (no free port, say) ends that call only.
    session.Log(std::string("SIP: ") + error.what());
    if (auto call = impl.Find(handle)) {
      session.End(call, CallEnd::kRefused, error.what());
      if (handle != nullptr)
        nua_bye(handle, TAG_END());
    }
  }
}

Session* SessionOf(SipAgent::Impl& impl) {
  return impl.session;
}

std::string ReadPem(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened fails the first test, an empty one the second. Only the presence
  // of a PEM header is checked; whether the contents are usable shows when sofia loads them.
  if (!in || text.str().find("-----BEGIN") == std::string::npos)
    throw AppError(kFaxDeviceError, std::string("cannot read the TLS ") + what + " " + path +
                                        " (a PEM file is needed)");
  return text.str();
}

void WritePrivate(const std::string& path, const std::string& text) {
  // O_EXCL refuses a name that exists already, even as a symbolic link, and the mode leaves the
  // file to its owner from the moment it is made.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Some file systems report a failed write only when the file is closed, so that counts as a
  // failure too.
  if (fd >= 0 && close(fd) != 0)
    written = false;
  if (!written)
    throw AppError(kFaxDeviceError, "cannot write " + path + ": " + std::strerror(errno));
}

// sofia reads our key and certificate from <folder>/agent.pem and the CAs
// from <folder>/cafile.pem: a private folder of our own holds copies, so the
// administrator's files may live anywhere and keep their names.
std::string MakeTlsFolder(const SipAccount& account) {
  if (account.tls_certificate.empty())
    throw AppError(kFaxDeviceError, "SIP over TLS needs tls_certificate=PATH (our certificate)");
  // All files are read and checked before the folder is made, so a wrong path leaves nothing
  // behind.
  std::string agent = ReadPem(account.tls_certificate, "certificate");
  if (!account.tls_key.empty())
    agent = ReadPem(account.tls_key, "key") + "\n" + agent;
  // Matches the plain header as well as forms that name the key type before it, such as RSA
  // PRIVATE KEY.
  if (agent.find("PRIVATE KEY-----") == std::string::npos)
    throw AppError(kFaxDeviceError, "the TLS certificate " + account.tls_certificate +
                                        " holds no private key; name it with tls_key=PATH");
  std::string ca = ReadPem(account.tls_ca, "CA file");
  const char* temp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temp != nullptr && *temp != 0 ? temp : "/tmp") + "/telquin-tls-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a zero at its
  // end. The folder it makes is open to its owner only.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr)
    throw AppError(kFaxDeviceError,
                   "cannot make a folder for TLS in " + pattern + ": " + std::strerror(errno));
  std::string folder = name.data();
  try {
    WritePrivate(folder + "/agent.pem", agent);
    WritePrivate(folder + "/cafile.pem", ca);
  } catch (...) {
    // The caller never learns the folder's name when this throws, so it is removed here. rmdir
    // takes only an empty folder, so the files go first; unlinking one that was not written yet
    // just fails.
    unlink((folder + "/agent.pem").c_str());
    unlink((folder + "/cafile.pem").c_str());
    rmdir(folder.c_str());
    throw;
  }
  return folder;
}

void RemoveTlsFolder(const std::string& folder) {
  // Empty for UDP and TCP, and when making the folder failed.
  if (folder.empty())
    return;
  unlink((folder + "/agent.pem").c_str());
  unlink((folder + "/cafile.pem").c_str());
  rmdir(folder.c_str());
}

// ";transport=tcp" and the like for a URI of ours.
std::string TransportParam(const SipAccount& account) {
  return account.transport == "udp" ? std::string() : ";transport=" + account.transport;
}

}  // namespace

SipAgent::SipAgent(const SipAccount& account, MediaLoop& loop, Log log)
    : account_(account), loop_(loop), log_(std::move(log)), impl_(std::make_unique<Impl>()) {
  impl_->agent = this;
  if (account_.media_address.empty() && account_.local_address == "0.0.0.0")
    account_.media_address = RouteAddress(account_.registrar_host);
  local_port_ = account_.local_port;
  // Port 0 means any free port. The URL for nua and local_port_ need a real number, so a socket is
  // bound for a moment and its port is read.
  if (local_port_ == 0) {
    UdpSocket probe = UdpSocket::Bind(account_.local_address, 0);
    local_port_ = probe.port();
  }
  for (const auto& host : {account_.registrar_host})
    for (in_addr_t address : Resolve(host))
      impl_->allowed.push_back(address);
  for (const auto& peer : account_.peers)
    for (in_addr_t address : Resolve(peer))
      impl_->allowed.push_back(address);
  // The eventfd counts, so several posts before the thread wakes become one wake-up. Being
  // non-blocking, a read with nothing to fetch returns instead of stopping the agent thread.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0)
    throw AppError(kFaxDeviceError, "cannot start the SIP agent: no event descriptor");
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    try {
      su_init();
      impl_->root = su_root_create(nullptr);
      // For TLS the sips scheme already names the transport, so no parameter follows; TCP gives
      // sip:HOST:5060;transport=tcp and UDP no parameter at all.
      std::string url = (account_.transport == "tls" ? "sips:" : "sip:") + account_.local_address +
                        ":" + std::to_string(local_port_) +
                        (account_.transport == "tls" ? std::string() : TransportParam(account_));
      bool tls = account_.transport == "tls";
      if (tls)
        impl_->tls_folder = MakeTlsFolder(account_);
      // Made before nua, because Callback follows this pointer without a test.
      impl_->session = new Session(*impl_, account_, loop_, log_);
      std::string proxy;
      if (!account_.registrar_host.empty())
        proxy = "sip:" + account_.registrar_host + ":" + std::to_string(account_.registrar_port) +
                TransportParam(account_);
      // The host in From is the domain if one is set, else the registrar, else our listening
      // address.
      std::string from =
          "sip:" + account_.user + "@" +
          (account_.domain.empty() ? (account_.registrar_host.empty() ? account_.local_address
                                                                      : account_.registrar_host)
                                   : account_.domain);
      if (!account_.caller_id.empty())
        from = "\"" + account_.caller_id + "\" <" + from + ">";
      impl_->nua =
          impl_->root == nullptr
              ? nullptr
              : nua_create(
                    impl_->root, Callback, impl_.get(), NUTAG_URL(url.c_str()),
                    TAG_IF(tls, TPTAG_CERTIFICATE(impl_->tls_folder.c_str())),
                    // The far end's certificate is always checked, and
                    // must name the host we call.
                    TAG_IF(tls, TPTAG_TLS_VERIFY_POLICY(
                                    TPTLS_VERIFY_SUBJECTS_OUT |
                                    (account_.tls_verify_incoming ? TPTLS_VERIFY_INCOMING : 0))),
                    TAG_IF(tls, TPTAG_TLS_VERIFY_DATE(1)), TAG_END());
      if (impl_->nua == nullptr)
        throw AppError(kFaxDeviceError, "cannot listen for SIP on " + account_.local_address + ":" +
                                            std::to_string(local_port_));
      // This code writes the descriptions and sends 180 and 200 itself, so nua's own media
      // handling, alerting and answering are switched off. With automatic answers left on, a call
      // would be taken before a line is free for it.
      nua_set_params(impl_->nua, NUTAG_MEDIA_ENABLE(0), NUTAG_AUTOANSWER(0), NUTAG_AUTOALERT(0),
                     NUTAG_ENABLEINVITE(1), NUTAG_AUTOACK(1),
                     NUTAG_ALLOW("INVITE, ACK, BYE, CANCEL, OPTIONS, UPDATE"),
                     // Keep the binding alive with OPTIONS, but do not test
                     // our own contact through the registrar.
                     NUTAG_OUTBOUND("no-validate"), SIPTAG_FROM_STR(from.c_str()),
                     NUTAG_SESSION_TIMER(account_.session_expires), NUTAG_MIN_SE(account_.min_se),
                     NUTAG_SESSION_REFRESHER(nua_local_refresher),
                     TAG_IF(!proxy.empty(), NUTAG_PROXY(proxy.c_str())), TAG_END());
      su_wait_create(&impl_->wait, wake_fd_, SU_WAIT_IN);
      su_root_register(
          impl_->root, &impl_->wait,
          [](su_root_magic_t*, su_wait_t*, su_wakeup_arg_t* arg) {
            static_cast<SipAgent*>(arg)->Run();
            return 0;
          },
          this, 0);
      // Runs Tick on the agent thread from within su_root_step, so it needs no lock for the list
      // of calls.
      impl_->timer = su_timer_create(su_root_task(impl_->root), 200);
      su_timer_set_for_ever(
          impl_->timer,
          [](su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg) {
            auto* impl = static_cast<SipAgent::Impl*>(arg);
            SessionOf(*impl)->Tick();
          },
          impl_.get());
      if (account_.register_account && !account_.registrar_host.empty()) {
        std::string aor = "sip:" + account_.user + "@" +
                          (account_.domain.empty() ? account_.registrar_host : account_.domain);
        std::string registrar = "sip:" + account_.registrar_host + ":" +
                                std::to_string(account_.registrar_port) + TransportParam(account_);
        impl_->registration =
            nua_handle(impl_->nua, nullptr, SIPTAG_TO_STR(aor.c_str()), TAG_END());
        {
          // Set before the REGISTER goes out and before the constructor returns, as WaitRegistered
          // returns at once for any state other than kRegistering.
          std::lock_guard lock(impl_->mutex);
          impl_->registration_state = Registration::kRegistering;
        }
        std::string expires = std::to_string(account_.expiry);
        // nua refreshes the binding before it runs out.
        nua_register(impl_->registration, NUTAG_REGISTRAR(registrar.c_str()),
                     SIPTAG_EXPIRES_STR(expires.c_str()), NUTAG_M_USERNAME(account_.user.c_str()),
                     TAG_END());
      }
      started.set_value();
    } catch (...) {
      RemoveTlsFolder(impl_->tls_folder);
      // Nothing listens (nua was not made): what was made for it goes, so
      // a line retried on a busy port does not leak at every try.
      if (impl_->nua == nullptr) {
        delete impl_->session;
        impl_->session = nullptr;
        if (impl_->root != nullptr)
          su_root_destroy(impl_->root);
        impl_->root = nullptr;
        su_deinit();
      }
      started.set_exception(std::current_exception());
      return;
    }
    for (;;) {
      {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stop)
          break;
      }
      // Handles events for up to 100 ms and comes back, so stop is looked at regularly even
      // without a wake-up.
      su_root_step(impl_->root, 100);
    }
    // Ends every call and the registration, as far as the far ends answer
    // within a few seconds.
    for (auto& call : std::vector<std::shared_ptr<SipCall>>(impl_->calls))
      SessionOf(*impl_)->HangUp(call);
    // A REGISTER still unanswered would hold the shutdown until its
    // timeout: there is no binding to remove yet, so it is dropped.
    bool unanswered = false;
    {
      std::lock_guard lock(impl_->mutex);
      unanswered = impl_->registration_state == Registration::kRegistering;
    }
    if (unanswered && impl_->registration != nullptr) {
      nua_handle_destroy(impl_->registration);
      impl_->registration = nullptr;
    }
    nua_shutdown(impl_->nua);
    // nua_shutdown only begins the work: the loop has to go on running so that BYE and the removal
    // of the binding get their answers. Callback sets shut_down at the final status; a far end
    // that stays silent costs at most about five seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!impl_->shut_down && std::chrono::steady_clock::now() < deadline)
      su_root_step(impl_->root, 100);
    // HangUp has ended the calls that were listed then; this catches one that rang in during the
    // shutdown, so no thread goes on waiting for it.
    for (auto& call : impl_->calls)
      SessionOf(*impl_)->End(call, CallEnd::kLost, "the SIP agent stopped");
    impl_->calls.clear();
    su_timer_destroy(impl_->timer);
    // nua goes before the root it runs on, and the Session after both, since events delivered
    // until then still use it.
    nua_destroy(impl_->nua);
    su_root_unregister(impl_->root, &impl_->wait, nullptr, this);
    su_root_destroy(impl_->root);
    RemoveTlsFolder(impl_->tls_folder);
    delete impl_->session;
    impl_->session = nullptr;
    su_deinit();
  });
  try {
    // Waits for the thread's setup and rethrows here whatever failed there. The destructor does
    // not run when a constructor throws, so the thread is joined, as destroying a joinable
    // std::thread ends the program, and the descriptor is closed by hand.
    ready.get();
  } catch (...) {
    thread_.join();
    close(wake_fd_);
    throw;
  }
}

SipAgent::~SipAgent() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof(one));
  // Returns after the thread has hung up the calls and shut nua down, which can take several
  // seconds. The descriptor is closed after that, because the thread watches it until then.
  thread_.join();
  close(wake_fd_);
}

void SipAgent::Post(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(work));
  }
  // Written after the work is queued. The other way round the thread could wake, find nothing, and
  // leave the work lying until the next wake-up.
  uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof(one));
}

// Agent thread: the work other threads posted.
void SipAgent::Run() {
  // The counter is cleared before the queue is taken. Work posted in between is either picked up
  // now or leaves the counter set for another run; in the opposite order its wake-up would be
  // lost.
  uint64_t value = 0;
  [[maybe_unused]] auto got = read(wake_fd_, &value, sizeof(value));
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(impl_->mutex);
    work.swap(impl_->posted);
  }
  // The items run without the mutex, since they may take it themselves, and one that throws does
  // not keep the next from running.
  for (auto& item : work) {
    try {
      item();
    } catch (const std::exception& error) {
      if (log_)
        log_(std::string("SIP: ") + error.what());
    }
  }
}

std::shared_ptr<SipCall> SipAgent::Dial(const std::string& number) {
  // Returns before anything is sent. What goes wrong later on the agent thread shows as a call in
  // kEnded with a reason, not as an exception.
  auto call = std::make_shared<SipCall>();
  call->calling_ = true;
  // The engine exists at once, so the line can hand it to its driver; its
  // far end is known when the answer comes.
  call->stream_ =
      std::make_shared<G711Stream>(UdpSocket::Bind(account_.local_address, 0), sockaddr_in{}, true,
                                   G711StreamSettings{}, log_, FaxStream::Drive::kByOwner);
  Post([this, call, number] {
    try {
      SessionOf(*impl_)->Dial(call, number);
    } catch (const std::exception& error) {
      SessionOf(*impl_)->End(call, CallEnd::kRefused, error.what());
    }
  });
  return call;
}

std::shared_ptr<SipCall> SipAgent::NextIncoming(int wait_ms) {
  std::unique_lock lock(impl_->mutex);
  // A fixed point in time, so wake-ups for the registration state do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    while (!impl_->incoming.empty()) {
      // state() takes the call's mutex while the agent's is held. Code that holds a call's mutex
      // must therefore not take the agent's, or the two threads could block each other.
      auto call = impl_->incoming.front();
      impl_->incoming.pop_front();
      // A caller that hung up while it waited is gone.
      if (call->state() == SipCall::State::kRinging)
        return call;
    }
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        impl_->incoming.empty())
      return nullptr;
  }
}

void SipAgent::Answer(const std::shared_ptr<SipCall>& call) {
  // Returns at once; the closure owns a reference, so the call lives until the work has run. If it
  // has ended by then, Session::Answer does nothing.
  Post([this, call] { SessionOf(*impl_)->Answer(call); });
}

void SipAgent::RequestT38(const std::shared_ptr<SipCall>& call) {
  Post([this, call] { SessionOf(*impl_)->SendT38Offer(call); });
}

void SipAgent::HangUp(const std::shared_ptr<SipCall>& call) {
  Post([this, call] { SessionOf(*impl_)->HangUp(call); });
}

SipAgent::Registration SipAgent::registration() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registration_state;
}

std::string SipAgent::registration_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registration_text;
}

SipAgent::Registration SipAgent::WaitRegistered(int wait_ms) {
  std::unique_lock lock(impl_->mutex);
  // An account that does not register is in kNone and returns at once. kRegistering as the result
  // means the time ran out with no final answer.
  impl_->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                          [&] { return impl_->registration_state != Registration::kRegistering; });
  return impl_->registration_state;
}

size_t SipAgent::live_calls() {
  std::promise<size_t> count;
  auto future = count.get_future();
  // The list has no lock, so it is counted on its own thread, after the work posted earlier; a
  // call dialled just before is included if its dialling succeeded. This must not be called on the
  // agent thread, which would wait for itself.
  Post([this, &count] { count.set_value(impl_->calls.size()); });
  return future.get();
}

}  // namespace telquin::fax::sip

#pragma once
// The session descriptions of a fax call (RFC 4566, T.38 Annex D): audio in
// RTP with PCMU or PCMA, or T.38 over UDPTL with its T38* attributes. The
// parser reads what a fax call needs and bounds the body, its lines and its
// media; the writer makes our offers and answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telquin::fax::sip {

inline constexpr size_t kMaxSdpBody = 16384;
inline constexpr size_t kMaxSdpMedia = 8;
inline constexpr size_t kMaxSdpPayloads = 32;

enum class T38ErrorCorrection { kNone, kRedundancy, kFec };
enum class T38RateManagement { kTransferredTcf, kLocalTcf };

// The T38* attributes of an image stream.
struct T38Params {
  int version = 0;           // T38FaxVersion
  int max_bit_rate = 14400;  // T38MaxBitRate
  T38RateManagement rate_management = T38RateManagement::kTransferredTcf;
  int max_buffer = 2000;   // T38FaxMaxBuffer (0: not given)
  int max_datagram = 400;  // T38FaxMaxDatagram (0: not given)
  T38ErrorCorrection error_correction = T38ErrorCorrection::kRedundancy;
  bool fill_bit_removal = false;
  bool transcoding_mmr = false;
  bool transcoding_jbig = false;
};

// RTP payload types of G.711 (RFC 3551).
inline constexpr int kPayloadPcmu = 0;
inline constexpr int kPayloadPcma = 8;

struct SdpMedia {
  enum class Kind { kAudio, kImage, kOther };
  Kind kind = Kind::kOther;
  uint16_t port = 0;          // 0: the stream is refused
  std::string protocol;       // "RTP/AVP", "udptl", ...
  std::vector<int> payloads;  // audio: payload types in the offer's order
  std::string address;        // the stream's c= address (or the session's)
  T38Params t38;              // image streams
  bool is_t38 = false;        // an image stream whose format is t38
};

struct SessionDescription {
  uint64_t session_id = 0, session_version = 0;
  std::string origin_address;
  std::string address;  // session-level c= address
  std::vector<SdpMedia> media;

  // The first stream of a kind with a port, or nullptr.
  const SdpMedia* Find(SdpMedia::Kind kind) const;
};

// Parses an SDP body; nothing, with the reason in `error`, when it is not a
// description a call can use (no v=, a bad m= line, a stream without an
// address, too large).
std::optional<SessionDescription> ParseSdp(std::string_view body, std::string& error);

// The body of a description, with CR LF line ends.
std::string WriteSdp(const SessionDescription& description);

// The G.711 payload type to use from an offer's list: the first PCMU or PCMA,
// in the offer's order; nothing when neither is there.
std::optional<int> ChooseG711(const SdpMedia& audio);

// Our T.38 answer to the far end's offer, given what we would offer: the
// lower version and bit rate, the far end's rate management, redundancy
// where it asks for FEC (which we do not send), our own buffer and datagram
// sizes (what we can take in).
T38Params AnswerT38(const T38Params& offer, const T38Params& ours);

}  // namespace telquin::fax::sip

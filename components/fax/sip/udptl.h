#pragma once
// UDPTL (T.38 clause 9.1): the UDP transport of T.38's IFP packets. Each
// datagram is an ASN.1 PER packet: a sequence number, the primary IFP packet,
// and either copies of earlier IFP packets (redundancy) or parity over them
// (FEC). Decoding never allocates and bounds every length by the datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace telquin::fax::sip {

using Bytes = std::span<const uint8_t>;

// Datagrams longer than this are refused before decoding (T38FaxMaxDatagram
// offers of peers stay far below it).
inline constexpr size_t kMaxUdptlDatagram = 2048;
// The most earlier packets (or FEC entries) one datagram may carry; more is
// malformed, whatever the far end offered.
inline constexpr size_t kMaxUdptlEntries = 16;

enum class UdptlError {
  kNone,
  kTooLong,         // datagram longer than kMaxUdptlDatagram
  kTruncated,       // a length or field runs past the datagram's end
  kFragmented,      // a PER length of 16K or more (never a sane IFP)
  kEmptyPrimary,    // an IFP packet of length 0
  kTooManyEntries,  // more than kMaxUdptlEntries earlier packets or FEC entries
  kBadFec,          // fec-npackets not a small positive integer
  kTrailingBytes,   // bytes left after the packet
};

// Why a datagram was refused, for the message log.
const char* UdptlErrorText(UdptlError error);

// One decoded datagram; the spans point into the datagram.
struct UdptlPacket {
  uint16_t seq = 0;
  Bytes primary;
  bool fec = false;
  // Redundancy: the packets seq-1, seq-2, ... (newest first).
  size_t secondary_count = 0;
  std::array<Bytes, kMaxUdptlEntries> secondaries{};
  // FEC: parity entries over fec_npackets earlier packets each.
  int fec_npackets = 0;
  size_t fec_count = 0;
  std::array<Bytes, kMaxUdptlEntries> fec_entries{};
};

UdptlError DecodeUdptl(Bytes datagram, UdptlPacket& packet);

// Appends the PER encoding of a packet with redundancy (secondaries newest
// first) to `out`.
void EncodeUdptl(uint16_t seq, Bytes primary, std::span<const Bytes> secondaries,
                 std::vector<uint8_t>& out);

// Appends the PER encoding of a packet with FEC: `fec_entries` parity
// entries, each over `npackets` earlier packets (see UdptlReceiver).
void EncodeUdptlFec(uint16_t seq, Bytes primary, int npackets, std::span<const Bytes> fec_entries,
                    std::vector<uint8_t>& out);

// The sending side of one call: numbers the IFP packets and puts the last
// `depth` of them behind each new one, as many as fit the datagram limit.
class UdptlSender {
 public:
  // `max_datagram`: the far end's T38FaxMaxDatagram (bounded to
  // kMaxUdptlDatagram).
  explicit UdptlSender(size_t max_datagram = 1400);
  // The datagram for the next IFP packet; an IFP that does not fit alone
  // gives an empty datagram (and is not numbered).
  const std::vector<uint8_t>& Build(Bytes ifp, int depth);
  uint16_t next_seq() const { return next_seq_; }

 private:
  static constexpr size_t kHistory = 8;
  size_t max_datagram_;
  uint16_t next_seq_ = 0;
  std::array<std::vector<uint8_t>, kHistory> history_;  // by seq % kHistory
  size_t history_count_ = 0;
  std::vector<uint8_t> datagram_;
};

// The receiving side of one call: puts IFP packets back in order, fills gaps
// from the redundancy or FEC of later packets, drops duplicates, late packets
// and sequence numbers far off the stream.
//
// FEC: a packet `seq` with N entries over `npackets` S covers the S*N
// packets before it, interleaved: entry m is the XOR (each packet padded with
// zeros to the longest, the entry's length) of the packets seq+m-N*k for
// k = 1..S. One missing packet of an entry's group is rebuilt from the others
// (kept from earlier deliveries) when its length is certain: it is the entry's
// length when every other packet of the group is shorter, or when the rebuilt
// last byte is not zero. Two missing, an unknown length, or parity shorter
// than a packet it covers (inconsistent) leave the packet lost.
class UdptlReceiver {
 public:
  enum class Verdict {
    kAccepted,   // delivered (with whatever it recovered)
    kDuplicate,  // already delivered, or too late to matter
    kFarOff,     // sequence number far from the stream; dropped
    kMalformed,  // did not decode; see last_error()
  };
  struct Stats {
    uint64_t accepted = 0, recovered = 0, lost = 0, duplicates = 0, far_off = 0, malformed = 0;
    // FEC entries that cannot be the parity of the packets they cover.
    uint64_t fec_inconsistent = 0;
  };
  // How far ahead of the next expected number a packet may be; further off
  // is dropped unless kResyncRun packets in a row agree on a new stream.
  static constexpr uint16_t kMaxJump = 512;
  static constexpr int kResyncRun = 4;

  // `deliver(seq, ifp)` is called for each IFP packet, in sequence order.
  template <typename Deliver>
  Verdict Accept(Bytes datagram, Deliver&& deliver);

  const Stats& stats() const { return stats_; }
  UdptlError last_error() const { return last_error_; }
  // The sequence number expected next (valid once a packet was accepted).
  uint16_t next_seq() const { return next_; }

 private:
  // The packets to deliver for `packet`, oldest first; fills `out`.
  Verdict Plan(const UdptlPacket& packet,
               std::array<std::pair<uint16_t, Bytes>, 1 + kMaxUdptlEntries>& out, size_t& count);

  using PlanOut = std::array<std::pair<uint16_t, Bytes>, 1 + kMaxUdptlEntries>;
  // Rebuilds what it can of the `ahead` packets before an FEC packet.
  void RecoverFromFec(const UdptlPacket& packet, uint16_t ahead, PlanOut& out, size_t& count);
  void Remember(uint16_t seq, Bytes ifp);
  void Forget(uint16_t seq);
  // The delivered packet `seq` if still kept.
  bool Recall(uint16_t seq, Bytes& ifp) const;

  // Delivered packets kept for FEC (only once the far end sends FEC); a
  // power of two so that slots follow the 16-bit wrap.
  static constexpr size_t kFecHistory = 64;
  struct Kept {
    bool valid = false;
    uint16_t seq = 0;
    std::vector<uint8_t> bytes;
  };
  bool fec_seen_ = false;
  std::array<Kept, kFecHistory> kept_;
  std::array<std::vector<uint8_t>, kMaxUdptlEntries> rebuilt_;

  bool started_ = false;
  uint16_t next_ = 0;
  int far_run_ = 0;
  uint16_t far_next_ = 0;
  Stats stats_;
  UdptlError last_error_ = UdptlError::kNone;
};

template <typename Deliver>
UdptlReceiver::Verdict UdptlReceiver::Accept(Bytes datagram, Deliver&& deliver) {
  UdptlPacket packet;
  last_error_ = DecodeUdptl(datagram, packet);
  if (last_error_ != UdptlError::kNone) {
    ++stats_.malformed;
    return Verdict::kMalformed;
  }
  std::array<std::pair<uint16_t, Bytes>, 1 + kMaxUdptlEntries> plan;
  size_t count = 0;
  Verdict verdict = Plan(packet, plan, count);
  for (size_t i = 0; i < count; ++i)
    deliver(plan[i].first, plan[i].second);
  return verdict;
}

}  // namespace telquin::fax::sip

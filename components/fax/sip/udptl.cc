/*
 * Encodes and decodes UDPTL datagrams and runs the two ends of a packet stream over them.
 * PerReader walks a datagram front to back and keeps the error that stopped it; DecodeUdptl uses
 * it to build a packet of spans, so the datagram must outlive the packet. UdptlSender keeps recent
 * IFP packets to repeat them behind the next one. On the way in, Plan compares the sequence number
 * with the one expected, lists what to deliver oldest first, and calls RecoverFromFec for gaps
 * when parity is sent. Sequence arithmetic is modulo 65536 throughout.
 */
#include "udptl.h"

#include <algorithm>

namespace telquin::fax::sip {
namespace {

// Reads PER fields from a datagram, refusing to step past its end.
class PerReader {
 public:
  explicit PerReader(Bytes bytes) : bytes_(bytes) {}

  bool Byte(uint8_t& value) {
    if (at_ >= bytes_.size())
      return Fail(UdptlError::kTruncated);
    value = bytes_[at_++];
    return true;
  }
  // A length determinant (X.691 10.9), below 16K only.
  bool Length(size_t& length) {
    uint8_t first = 0;
    if (!Byte(first))
      return false;
    // One byte holds 0 to 127; the two-byte form starts with bits 10 and holds 14 bits, so 0x81
    // 0x2C is 1 * 256 + 44 = 300.
    if ((first & 0x80) == 0) {
      length = first;
      return true;
    }
    if ((first & 0xC0) == 0xC0)
      return Fail(UdptlError::kFragmented);
    uint8_t second = 0;
    if (!Byte(second))
      return false;
    length = (static_cast<size_t>(first & 0x3F) << 8) | second;
    return true;
  }
  bool Octets(size_t length, Bytes& out) {
    // at_ never exceeds the size, so this subtraction cannot wrap, while at_ + length could for a
    // huge length.
    if (length > bytes_.size() - at_)
      return Fail(UdptlError::kTruncated);
    out = bytes_.subspan(at_, length);
    at_ += length;
    return true;
  }
  // An open type holding one IFP packet: a length, then that many bytes.
  bool Ifp(Bytes& out) {
    size_t length = 0;
    if (!Length(length) || !Octets(length, out))
      return false;
    if (length == 0)
      return Fail(UdptlError::kEmptyPrimary);
    return true;
  }
  bool Fail(UdptlError error) {
    error_ = error;
    return false;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }
  UdptlError error() const { return error_; }

 private:
  Bytes bytes_;
  size_t at_ = 0;
  UdptlError error_ = UdptlError::kNone;
};

// Works for lengths below 16384: from there on length >> 8 sets the 0x40 bit, which Length reads
// as a fragmented length.
void PutLength(size_t length, std::vector<uint8_t>& out) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (length >> 8)));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
  }
}

size_t LengthSize(size_t length) {
  return length < 0x80 ? 1 : 2;
}

}  // namespace

const char* UdptlErrorText(UdptlError error) {
  switch (error) {
    case UdptlError::kNone:
      return "no error";
    case UdptlError::kTooLong:
      return "datagram too long";
    case UdptlError::kTruncated:
      return "a length runs past the end of the datagram";
    case UdptlError::kFragmented:
      return "a fragmented length (16K or more)";
    case UdptlError::kEmptyPrimary:
      return "an empty IFP packet";
    case UdptlError::kTooManyEntries:
      return "too many redundancy or FEC entries";
    case UdptlError::kBadFec:
      return "a bad FEC packet count";
    case UdptlError::kTrailingBytes:
      return "bytes after the end of the packet";
  }
  return "unknown error";
}

UdptlError DecodeUdptl(Bytes datagram, UdptlPacket& packet) {
  packet = UdptlPacket{};
  if (datagram.size() > kMaxUdptlDatagram)
    return UdptlError::kTooLong;
  PerReader reader(datagram);
  uint8_t high = 0, low = 0, choice = 0;
  if (!reader.Byte(high) || !reader.Byte(low) || !reader.Ifp(packet.primary) ||
      !reader.Byte(choice))
    return reader.error();
  packet.seq = static_cast<uint16_t>((high << 8) | low);
  size_t count = 0;
  if ((choice & 0x80) == 0) {
    if (!reader.Length(count))
      return reader.error();
    // Checked before the loop, because count bounds the index into an array of kMaxUdptlEntries
    // spans.
    if (count > kMaxUdptlEntries)
      return UdptlError::kTooManyEntries;
    for (size_t i = 0; i < count; ++i) {
      if (!reader.Ifp(packet.secondaries[i]))
        return reader.error();
    }
    packet.secondary_count = count;
  } else {
    packet.fec = true;
    // fec-npackets: an unconstrained INTEGER, a length and its octets.
    size_t int_length = 0;
    Bytes value;
    if (!reader.Length(int_length) || !reader.Octets(int_length, value))
      return reader.error();
    // The integer is signed, so a set top bit means negative; the length test comes first because
    // value[0] needs at least one octet. The octets 00 10 decode to 16, the highest count
    // accepted.
    if (int_length < 1 || int_length > 2 || (value[0] & 0x80) != 0)
      return UdptlError::kBadFec;
    int npackets = value[0];
    if (int_length == 2)
      npackets = (npackets << 8) | value[1];
    if (npackets < 1 || npackets > static_cast<int>(kMaxUdptlEntries))
      return UdptlError::kBadFec;
    packet.fec_npackets = npackets;
    if (!reader.Length(count))
      return reader.error();
    if (count > kMaxUdptlEntries)
      return UdptlError::kTooManyEntries;
    for (size_t i = 0; i < count; ++i) {
      size_t length = 0;
      // Unlike an IFP packet, a parity entry may be empty here; RecoverFromFec deals with that
      // case.
      if (!reader.Length(length) || !reader.Octets(length, packet.fec_entries[i]))
        return reader.error();
    }
    packet.fec_count = count;
  }
  if (!reader.AtEnd())
    return UdptlError::kTrailingBytes;
  return UdptlError::kNone;
}

void EncodeUdptl(uint16_t seq, Bytes primary, std::span<const Bytes> secondaries,
                 std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(seq >> 8));
  out.push_back(static_cast<uint8_t>(seq & 0xFF));
  PutLength(primary.size(), out);
  out.insert(out.end(), primary.begin(), primary.end());
  out.push_back(0x00);  // error-recovery: secondary-ifp-packets
  PutLength(secondaries.size(), out);
  for (Bytes secondary : secondaries) {
    PutLength(secondary.size(), out);
    out.insert(out.end(), secondary.begin(), secondary.end());
  }
}

void EncodeUdptlFec(uint16_t seq, Bytes primary, int npackets, std::span<const Bytes> fec_entries,
                    std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(seq >> 8));
  out.push_back(static_cast<uint8_t>(seq & 0xFF));
  PutLength(primary.size(), out);
  out.insert(out.end(), primary.begin(), primary.end());
  out.push_back(0x80);  // error-recovery: fec-info
  // fec-npackets, an unconstrained INTEGER: its length, then its octets.
  if (npackets < 0x80) {
    out.push_back(1);
  } else {
    // 128 and up need a second octet, since a lone octet with its top bit set would read as
    // negative: 200 goes out as 02 00 C8.
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(npackets >> 8));
  }
  out.push_back(static_cast<uint8_t>(npackets & 0xFF));
  PutLength(fec_entries.size(), out);
  for (Bytes entry : fec_entries) {
    PutLength(entry.size(), out);
    out.insert(out.end(), entry.begin(), entry.end());
  }
}

UdptlSender::UdptlSender(size_t max_datagram)
    : max_datagram_(std::min(max_datagram, kMaxUdptlDatagram)) {
  datagram_.reserve(max_datagram_);
}

const std::vector<uint8_t>& UdptlSender::Build(Bytes ifp, int depth) {
  datagram_.clear();
  // seq, the primary with its length, the choice and the count.
  size_t size = 2 + LengthSize(ifp.size()) + ifp.size() + 1 + 1;
  if (ifp.empty() || size > max_datagram_)
    return datagram_;
  std::array<Bytes, kHistory> secondaries;
  size_t used = 0;
  size_t wanted = std::min({static_cast<size_t>(std::max(depth, 0)), history_count_, kHistory - 1});
  for (size_t i = 0; i < wanted; ++i) {
    // i is a size_t, so at next_seq_ 0 the index wraps modulo a power of two and still lands on
    // slot 7, where packet 65535 was kept. With next_seq_ 10, i = 0 and 1 read slots 1 and 0,
    // packets 9 and 8.
    const auto& earlier = history_[(next_seq_ - 1 - i) % kHistory];
    size_t more = LengthSize(earlier.size()) + earlier.size();
    // Stops instead of trying an older, shorter packet: the receiver derives each number from its
    // position, so the list must have no holes.
    if (size + more > max_datagram_)
      break;
    size += more;
    secondaries[used++] = earlier;
  }
  EncodeUdptl(next_seq_, ifp, std::span<const Bytes>(secondaries.data(), used), datagram_);
  history_[next_seq_ % kHistory].assign(ifp.begin(), ifp.end());
  history_count_ = std::min(history_count_ + 1, kHistory);
  ++next_seq_;
  return datagram_;
}

UdptlReceiver::Verdict UdptlReceiver::Plan(
    const UdptlPacket& packet, std::array<std::pair<uint16_t, Bytes>, 1 + kMaxUdptlEntries>& out,
    size_t& count) {
  count = 0;
  if (!started_) {
    started_ = true;
    next_ = packet.seq;
  }
  // Both distances wrap at 16 bits: next_ 65534 and seq 1 give ahead 3; next_ 100 and seq 98 give
  // ahead 65534 but behind 2, a duplicate.
  uint16_t ahead = static_cast<uint16_t>(packet.seq - next_);
  uint16_t behind = static_cast<uint16_t>(next_ - packet.seq);
  if (ahead > kMaxJump) {
    if (behind <= kMaxJump) {
      ++stats_.duplicates;
      return Verdict::kDuplicate;
    }
    // A far end that restarted its numbering is followed once several
    // packets in a row agree; a stray packet never moves the stream.
    if (far_run_ > 0 && packet.seq == far_next_) {
      ++far_run_;
    } else {
      far_run_ = 1;
    }
    far_next_ = static_cast<uint16_t>(packet.seq + 1);
    if (far_run_ < kResyncRun) {
      ++stats_.far_off;
      return Verdict::kFarOff;
    }
    // The new numbering starts here with no gap to fill or count as lost. Kept packets of the old
    // numbering must not enter parity sums of the new one.
    next_ = packet.seq;
    ahead = 0;
    for (Kept& kept : kept_)
      kept.valid = false;
  }
  far_run_ = 0;
  // Gaps the redundancy can fill: secondaries[i] is packet seq-1-i.
  if (!packet.fec) {
    // With 7 expected, seq 10 and two secondaries, ahead is 3 and fill is 2: 8 and 9 are delivered
    // before 10, and 7 counts as lost.
    size_t fill = std::min<size_t>(ahead, packet.secondary_count);
    for (size_t i = fill; i > 0; --i)
      out[count++] = {static_cast<uint16_t>(packet.seq - i), packet.secondaries[i - 1]};
    stats_.recovered += fill;
    stats_.lost += ahead - fill;
  } else {
    fec_seen_ = true;
    RecoverFromFec(packet, ahead, out, count);
  }
  out[count++] = {packet.seq, packet.primary};
  ++stats_.accepted;
  next_ = static_cast<uint16_t>(packet.seq + 1);
  if (fec_seen_) {
    // Clears the numbers just skipped before storing what was delivered, so a packet that stayed
    // lost cannot be recalled from an earlier round of the 16-bit numbers.
    for (uint16_t i = 0; i < ahead; ++i)
      Forget(static_cast<uint16_t>(packet.seq - 1 - i));
    for (size_t i = 0; i < count; ++i)
      Remember(out[i].first, out[i].second);
  }
  return Verdict::kAccepted;
}

void UdptlReceiver::RecoverFromFec(const UdptlPacket& packet, uint16_t ahead, PlanOut& out,
                                   size_t& count) {
  const size_t entries = packet.fec_count;
  const size_t span = static_cast<size_t>(packet.fec_npackets);
  // d = seq - p for each missing packet p, oldest first.
  for (size_t d = ahead; d > 0; --d) {
    uint16_t missing = static_cast<uint16_t>(packet.seq - d);
    if (entries == 0 || d > span * entries) {
      ++stats_.lost;
      continue;
    }
    // p = seq + m - entries*k: its group is entry m.
    size_t k = (d + entries - 1) / entries;
    size_t m = entries * k - d;
    Bytes parity = packet.fec_entries[m];
    std::vector<uint8_t>& buffer = rebuilt_[m];
    // Starting from the parity and XORing in every other packet of the group leaves the missing
    // one. At most one packet per entry can be rebuilt, so a buffer already listed in out is not
    // overwritten during this call, and out has room for all of them.
    buffer.assign(parity.begin(), parity.end());
    size_t longest_other = 0;
    bool whole = true, consistent = true;
    for (size_t j = 1; j <= span && whole && consistent; ++j) {
      size_t other_d = entries * j - m;
      if (other_d == d)
        continue;
      Bytes other;
      if (other_d <= ahead || !Recall(static_cast<uint16_t>(packet.seq - other_d), other)) {
        whole = false;  // a second packet of the group is missing
        break;
      }
      if (other.size() > parity.size()) {
        consistent = false;
        break;
      }
      for (size_t b = 0; b < other.size(); ++b)
        buffer[b] ^= other[b];
      longest_other = std::max(longest_other, other.size());
    }
    // IFP packets are never empty, so an empty parity is inconsistent even where span is 1 and
    // there is no other packet to compare with.
    if (!consistent || (whole && parity.empty()))
      ++stats_.fec_inconsistent;
    // The rebuilt packet is the parity's length unless another packet is as
    // long and the last byte is zero: then its length is unknown.
    bool length_known = !parity.empty() && (longest_other < parity.size() || buffer.back() != 0);
    if (!whole || !consistent || !length_known) {
      ++stats_.lost;
      continue;
    }
    out[count++] = {missing, Bytes(buffer)};
    ++stats_.recovered;
  }
}

void UdptlReceiver::Remember(uint16_t seq, Bytes ifp) {
  Kept& kept = kept_[seq % kFecHistory];
  kept.valid = true;
  kept.seq = seq;
  kept.bytes.assign(ifp.begin(), ifp.end());
}

void UdptlReceiver::Forget(uint16_t seq) {
  Kept& kept = kept_[seq % kFecHistory];
  if (kept.seq == seq)
    kept.valid = false;
}

bool UdptlReceiver::Recall(uint16_t seq, Bytes& ifp) const {
  const Kept& kept = kept_[seq % kFecHistory];
  // Packets 64 apart share a slot, so the number is compared too: 100 and 164 both use slot 36.
  if (!kept.valid || kept.seq != seq)
    return false;
  ifp = kept.bytes;
  return true;
}

}  // namespace telquin::fax::sip

#include "rtp.h"

namespace telquin::fax::sip {

bool ParseRtp(std::span<const uint8_t> datagram, RtpPacket& packet) {
  if (datagram.size() < 12 || (datagram[0] >> 6) != 2)
    return false;
  size_t header = 12 + 4 * static_cast<size_t>(datagram[0] & 0x0F);
  if (header > datagram.size())
    return false;
  if ((datagram[0] & 0x10) != 0) {
    if (header + 4 > datagram.size())
      return false;
    size_t words = (static_cast<size_t>(datagram[header + 2]) << 8) | datagram[header + 3];
    header += 4 + 4 * words;
    if (header > datagram.size())
      return false;
  }
  size_t end = datagram.size();
  if ((datagram[0] & 0x20) != 0) {
    size_t padding = datagram[end - 1];
    if (padding == 0 || padding > end - header)
      return false;
    end -= padding;
  }
  packet.payload_type = datagram[1] & 0x7F;
  packet.seq = static_cast<uint16_t>((datagram[2] << 8) | datagram[3]);
  packet.timestamp = (static_cast<uint32_t>(datagram[4]) << 24) |
                     (static_cast<uint32_t>(datagram[5]) << 16) |
                     (static_cast<uint32_t>(datagram[6]) << 8) | datagram[7];
  packet.ssrc = (static_cast<uint32_t>(datagram[8]) << 24) |
                (static_cast<uint32_t>(datagram[9]) << 16) |
                (static_cast<uint32_t>(datagram[10]) << 8) | datagram[11];
  packet.payload = datagram.subspan(header, end - header);
  return true;
}

void WriteRtp(const RtpPacket& packet, std::vector<uint8_t>& out) {
  out.push_back(0x80);
  out.push_back(static_cast<uint8_t>(packet.payload_type & 0x7F));
  out.push_back(static_cast<uint8_t>(packet.seq >> 8));
  out.push_back(static_cast<uint8_t>(packet.seq));
  for (uint32_t value : {packet.timestamp, packet.ssrc}) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
  }
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
}

void JitterBuffer::Restart(uint32_t ssrc, uint32_t timestamp) {
  if (started_)
    ++resyncs_;
  started_ = true;
  ssrc_ = ssrc;
  playout_ = timestamp - delay_;
  filled_.fill(false);
  late_run_ = 0;
}

void JitterBuffer::Put(uint32_t ssrc, uint32_t timestamp, std::span<const int16_t> samples) {
  if (samples.size() > kRing / 2)
    return;
  if (!started_ || ssrc != ssrc_)
    Restart(ssrc, timestamp);
  auto offset = static_cast<int32_t>(timestamp - playout_);
  if (offset < 0 || offset + samples.size() > kRing) {
    // A few late packets are the network's; a stream that stays off by
    // more than the buffer has jumped (a new timestamp base): follow it.
    if (offset >= 0 || ++late_run_ >= 10) {
      Restart(ssrc, timestamp);
      offset = static_cast<int32_t>(timestamp - playout_);
    } else {
      ++late_;
      return;
    }
  }
  late_run_ = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t at = (timestamp + i) % kRing;
    ring_[at] = samples[i];
    filled_[at] = true;
  }
}

void JitterBuffer::Take(std::span<int16_t> samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!started_) {
      samples[i] = 0;
      continue;
    }
    uint32_t at = playout_ % kRing;
    samples[i] = filled_[at] ? ring_[at] : 0;
    filled_[at] = false;
    ++playout_;
  }
}

}  // namespace telquin::fax::sip

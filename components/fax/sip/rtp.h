#pragma once
// RTP (RFC 3550) as a G.711 fax call needs it: the fixed header, and a
// fixed-delay jitter buffer that gives out 20 ms of audio each tick.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace telquin::fax::sip {

struct RtpPacket {
  int payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint8_t> payload;
};

// Reads the header (CSRCs, an extension and padding skipped, each bounded by
// the datagram); false when it is no RTP version 2 packet.
bool ParseRtp(std::span<const uint8_t> datagram, RtpPacket& packet);
// Appends a 12-byte header and the payload.
void WriteRtp(const RtpPacket& packet, std::vector<uint8_t>& out);

// Audio samples by RTP timestamp, played out `delay` samples after the first
// packet arrived: reordered packets fall into place, lost ones play as
// silence, late ones are dropped.
class JitterBuffer {
 public:
  static constexpr uint32_t kRing = 8192;  // about one second at 8 kHz
  explicit JitterBuffer(uint32_t delay = 480) : delay_(delay) {}

  void Put(uint32_t ssrc, uint32_t timestamp, std::span<const int16_t> samples);
  // The next `samples.size()` samples (silence before the first packet).
  void Take(std::span<int16_t> samples);

  uint64_t late() const { return late_; }
  uint64_t resyncs() const { return resyncs_; }

 private:
  void Restart(uint32_t ssrc, uint32_t timestamp);

  uint32_t delay_;
  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint32_t playout_ = 0;  // timestamp of the next sample out
  std::array<int16_t, kRing> ring_{};
  std::array<bool, kRing> filled_{};
  uint64_t late_ = 0, resyncs_ = 0;
  int late_run_ = 0;
};

}  // namespace telquin::fax::sip

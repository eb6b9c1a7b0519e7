#pragma once
// The media of one fax call on the media thread: a T.38 terminal whose IFP
// packets travel in UDPTL, or a fax modem whose audio travels as G.711 in
// RTP. Each owns its spandsp engine; T.30 is reached through t30() and is
// set up before the stream is added to the loop, then only on the media
// thread (its phase handlers run there).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_loop.h"
#include "rtp.h"
#include "sdp.h"
#include "udptl.h"

struct t30_state_s;
struct t38_terminal_state_s;
struct fax_state_s;
struct t38_core_state_s;

namespace telquin::fax::sip {

// Called on the media thread with a rate-limited text about dropped input.
using DropSink = std::function<void(const std::string&)>;

struct T38StreamSettings {
  int control_redundancy = 3;  // earlier packets behind indicators and control data
  int image_redundancy = 1;    // behind page data
  T38Params far;               // what the far end's description said
};

class T38Stream : public MediaStream {
 public:
  // `remote`: where the far end's description says its UDPTL is; datagrams
  // from any other source are dropped. Raises kFaxDeviceError when spandsp
  // cannot make its terminal.
  T38Stream(UdpSocket socket, const sockaddr_in& remote, bool calling,
            const T38StreamSettings& settings, DropSink drops = {});
  ~T38Stream() override;

  ::t30_state_s* t30() const;
  uint16_t local_port() const { return socket_.port(); }
  // Media thread (or through MediaLoop::Call).
  const UdptlReceiver::Stats& received() const { return receiver_.stats(); }
  uint64_t sent() const { return sent_; }

  int fd() const override { return socket_.fd(); }
  void OnReadable() override;
  void OnTick(int samples) override;

 private:
  static int Transmit(::t38_core_state_s* core, void* user_data, const uint8_t* buf, int len,
                      int count);
  void Drop(const std::string& reason);

  UdpSocket socket_;
  sockaddr_in remote_;
  T38StreamSettings settings_;
  DropSink drops_;
  DropLog drop_log_;
  ::t38_terminal_state_s* terminal_ = nullptr;
  UdptlSender sender_;
  UdptlReceiver receiver_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> buffer_;
};

struct G711StreamSettings {
  int payload_type = kPayloadPcmu;
  uint32_t jitter_delay = 480;  // samples (60 ms)
};

class G711Stream : public MediaStream {
 public:
  G711Stream(UdpSocket socket, const sockaddr_in& remote, bool calling,
             const G711StreamSettings& settings, DropSink drops = {});
  ~G711Stream() override;

  ::t30_state_s* t30() const;
  uint16_t local_port() const { return socket_.port(); }
  uint64_t received() const { return received_; }
  const JitterBuffer& jitter() const { return jitter_; }

  int fd() const override { return socket_.fd(); }
  void OnReadable() override;
  void OnTick(int samples) override;

 private:
  void Drop(const std::string& reason);

  UdpSocket socket_;
  sockaddr_in remote_;
  G711StreamSettings settings_;
  DropSink drops_;
  DropLog drop_log_;
  ::fax_state_s* fax_ = nullptr;
  int g711_law_ = 0;
  JitterBuffer jitter_;
  uint16_t seq_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  uint64_t received_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> packet_;
};

// The T.38 core's version, rate management and size limits from a
// description (shared by both directions of a call).
void ApplyT38Params(::t38_core_state_s* core, const T38Params& params);

}  // namespace telquin::fax::sip

#pragma once
// The media of one fax call on the media thread: a T.38 terminal whose IFP
// packets travel in UDPTL, or a fax modem whose audio travels as G.711 in
// RTP. Each owns its spandsp engine; T.30 is reached through t30() and is
// set up before the stream is added to the loop, then only on the media
// thread (its phase handlers run there).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// What the two kinds share: the socket, the check of each datagram's source
// and size, and who runs the engine. Driven by the loop, the engine runs on
// the media thread; driven by its owner, the media thread only queues the
// datagrams and the clock's line time, and the owner's Pump hands them to
// the engine on the owner's thread (a fax line's call driver), so T.30 is
// only ever touched by one thread.
class FaxStream : public MediaStream {
 public:
  enum class Drive { kByLoop, kByOwner };
  ~FaxStream() override;

  virtual ::t30_state_s* t30() const = 0;
  uint16_t local_port() const { return socket_.port(); }
  // Where datagrams go and are taken from (a re-INVITE may move it).
  void set_remote(const sockaddr_in& remote);

  int fd() const override { return socket_.fd(); }
  void OnReadable() final;
  void OnTick(int samples) final;

  // kByOwner: waits up to `wait_ms` for line time, then runs the engine on
  // what came; returns the samples of line time that passed.
  int Pump(int wait_ms);
  // After the far end has left (the stream is out of the loop): lets the
  // engine finish what it was sending, 20 ms of line time a call.
  int Coast();

 protected:
  FaxStream(UdpSocket socket, const sockaddr_in& remote, Drive drive, const char* kind,
            DropSink drops);
  // One datagram from the far end (source and size checked).
  virtual void Receive(Bytes datagram) = 0;
  virtual void Advance(int samples) = 0;
  void Send(const uint8_t* data, size_t size);
  void Drop(const std::string& reason);

 private:
  UdpSocket socket_;
  Drive drive_;
  const char* kind_;
  DropSink drops_;
  DropLog drop_log_;
  std::vector<uint8_t> buffer_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable due_;
  sockaddr_in remote_;
  std::deque<std::vector<uint8_t>> queue_;
  int pending_samples_ = 0;
};

struct T38StreamSettings {
  int control_redundancy = 3;  // earlier packets behind indicators and control data
  int image_redundancy = 1;    // behind page data
  T38Params far;               // what the far end's description said
};

class T38Stream : public FaxStream {
 public:
  // `remote`: where the far end's description says its UDPTL is; datagrams
  // from any other source are dropped. Raises kFaxDeviceError when spandsp
  // cannot make its terminal.
  T38Stream(UdpSocket socket, const sockaddr_in& remote, bool calling,
            const T38StreamSettings& settings, DropSink drops = {}, Drive drive = Drive::kByLoop);
  ~T38Stream() override;

  ::t30_state_s* t30() const override;
  // The engine's thread (or through MediaLoop::Call).
  const UdptlReceiver::Stats& received() const { return receiver_.stats(); }
  uint64_t sent() const { return sent_; }

 private:
  static int Transmit(::t38_core_state_s* core, void* user_data, const uint8_t* buf, int len,
                      int count);
  void Receive(Bytes datagram) override;
  void Advance(int samples) override;

  T38StreamSettings settings_;
  ::t38_terminal_state_s* terminal_ = nullptr;
  UdptlSender sender_;
  UdptlReceiver receiver_;
  uint64_t sent_ = 0;
};

struct G711StreamSettings {
  int payload_type = kPayloadPcmu;
  uint32_t jitter_delay = 480;  // samples (60 ms)
};

class G711Stream : public FaxStream {
 public:
  G711Stream(UdpSocket socket, const sockaddr_in& remote, bool calling,
             const G711StreamSettings& settings, DropSink drops = {}, Drive drive = Drive::kByLoop);
  ~G711Stream() override;

  ::t30_state_s* t30() const override;
  // Where the far end's audio is and which law it takes, once its
  // description is known; before the stream is added to the loop.
  void Configure(const sockaddr_in& remote, int payload_type);
  uint64_t received() const { return received_; }
  const JitterBuffer& jitter() const { return jitter_; }

 private:
  void Receive(Bytes datagram) override;
  void Advance(int samples) override;

  G711StreamSettings settings_;
  ::fax_state_s* fax_ = nullptr;
  int g711_law_ = 0;
  JitterBuffer jitter_;
  uint16_t seq_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  uint64_t received_ = 0;
  std::vector<uint8_t> packet_;
};

// The T.38 core's version, rate management and size limits from a
// description (shared by both directions of a call).
void ApplyT38Params(::t38_core_state_s* core, const T38Params& params);

}  // namespace telquin::fax::sip

#include "fax_streams.h"

#include <arpa/inet.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "app_error.h"
#include "fax_control.h"

namespace telquin::fax::sip {
namespace {

// Room for the largest datagram we take in; a longer one is refused whole.
constexpr size_t kReceiveBuffer = kMaxUdptlDatagram + 1;
// G.711 payloads up to 120 ms; a longer one is refused.
constexpr size_t kMaxG711Payload = 960;
// Marks the T.38 packets that end a burst in the count the core passes on.
constexpr int kEndsBurst = 0x100;
// How many more times such a packet goes out.
constexpr int kBurstEndRepeats = 2;

void Trace(logging_state_t* logging) {
  if (std::getenv("TELQUIN_FAX_TRACE") != nullptr)
    span_log_set_level(logging, SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
}

uint32_t RandomSsrc() {
  std::random_device device;
  return device();
}

}  // namespace

void ApplyT38Params(t38_core_state_t* core, const T38Params& params) {
  t38_set_t38_version(core, params.version);
  t38_set_data_rate_management_method(
      core, params.rate_management == T38RateManagement::kLocalTcf ? 1 : 2);
  t38_set_fastest_image_data_rate(core, params.max_bit_rate);
  if (params.max_buffer > 0)
    t38_set_max_buffer_size(core, params.max_buffer);
  if (params.max_datagram > 0)
    t38_set_max_datagram_size(core, params.max_datagram);
  t38_set_fill_bit_removal(core, params.fill_bit_removal ? 1 : 0);
  t38_set_mmr_transcoding(core, params.transcoding_mmr ? 1 : 0);
  t38_set_jbig_transcoding(core, params.transcoding_jbig ? 1 : 0);
}

FaxStream::FaxStream(UdpSocket socket, const sockaddr_in& remote, Drive drive, const char* kind,
                     DropSink drops)
    : socket_(std::move(socket)),
      drive_(drive),
      kind_(kind),
      drops_(std::move(drops)),
      buffer_(kReceiveBuffer),
      remote_(remote) {}

FaxStream::~FaxStream() = default;

void FaxStream::set_remote(const sockaddr_in& remote) {
  std::lock_guard lock(mutex_);
  remote_ = remote;
}

void FaxStream::Drop(const std::string& reason) {
  if (auto text = drop_log_.Note(reason); text && drops_)
    drops_(*text);
}

void FaxStream::Send(const uint8_t* data, size_t size) {
  sockaddr_in to;
  {
    std::lock_guard lock(mutex_);
    to = remote_;
  }
  socket_.Send(data, size, to);
}

void FaxStream::OnReadable() {
  // Bounded, so one flooded socket cannot hold up the other calls.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    auto size = socket_.Receive(buffer_.data(), buffer_.size(), from);
    if (!size)
      return;
    sockaddr_in remote;
    {
      std::lock_guard lock(mutex_);
      remote = remote_;
    }
    if (!SameAddress(from, remote)) {
      Drop(std::string(kind_) + " datagram dropped: not from the far end of the call");
      continue;
    }
    if (*size > kMaxUdptlDatagram) {
      Drop(std::string(kind_) + " datagram dropped: longer than " +
           std::to_string(kMaxUdptlDatagram) + " bytes");
      continue;
    }
    if (drive_ == Drive::kByLoop) {
      Receive(Bytes(buffer_.data(), *size));
      continue;
    }
    std::lock_guard lock(mutex_);
    // An owner that stopped pumping must not make the queue grow.
    if (queue_.size() >= 512) {
      Drop(std::string(kind_) + " datagram dropped: the call is not taking its media");
      continue;
    }
    queue_.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<long>(*size));
  }
}

void FaxStream::OnTick(int samples) {
  if (drive_ == Drive::kByLoop) {
    Advance(samples);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Line time an owner did not take within 100 ms is lost, as on a
    // stalled network.
    pending_samples_ = std::min(pending_samples_ + samples, 800);
  }
  due_.notify_one();
}

int FaxStream::Pump(int wait_ms) {
  std::deque<std::vector<uint8_t>> datagrams;
  int samples = 0;
  {
    std::unique_lock lock(mutex_);
    due_.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)),
                  [&] { return pending_samples_ > 0; });
    datagrams.swap(queue_);
    samples = pending_samples_;
    pending_samples_ = 0;
  }
  for (const auto& datagram : datagrams)
    Receive(Bytes(datagram.data(), datagram.size()));
  for (int done = 0; done < samples; done += 160)
    Advance(std::min(160, samples - done));
  return samples;
}

int FaxStream::Coast() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Advance(160);
  return 160;
}

T38Stream::T38Stream(UdpSocket socket, const sockaddr_in& remote, bool calling,
                     const T38StreamSettings& settings, DropSink drops, Drive drive)
    : FaxStream(std::move(socket), remote, drive, "UDPTL", std::move(drops)),
      settings_(settings),
      // T.38 Annex D: a far end that states no datagram size takes at least
      // what fits in one Ethernet frame; 400 is what gateways commonly state.
      sender_(settings.far.max_datagram > 0 ? static_cast<size_t>(settings.far.max_datagram)
                                            : 400) {
  terminal_ = t38_terminal_init(nullptr, calling ? 1 : 0, Transmit, this);
  if (terminal_ == nullptr)
    throw AppError(kFaxDeviceError, "cannot make a T.38 terminal: out of memory");
  t38_core_state_t* core = t38_terminal_get_t38_core_state(terminal_);
  ApplyT38Params(core, settings_.far);
  // The count the core passes with each packet is ours to define: how many
  // earlier packets ride behind it, and whether it ends a burst. Nothing
  // follows the last packet of a burst to carry it, so that one goes out
  // again instead. (A count of 0 would silence the indicators altogether.)
  const int control = std::clamp(settings_.control_redundancy, 0, 7);
  const int image = std::clamp(settings_.image_redundancy, 0, 7);
  t38_set_redundancy_control(core, T38_PACKET_CATEGORY_INDICATOR, control | kEndsBurst);
  t38_set_redundancy_control(core, T38_PACKET_CATEGORY_CONTROL_DATA, control);
  t38_set_redundancy_control(core, T38_PACKET_CATEGORY_CONTROL_DATA_END, control | kEndsBurst);
  t38_set_redundancy_control(core, T38_PACKET_CATEGORY_IMAGE_DATA, image);
  t38_set_redundancy_control(core, T38_PACKET_CATEGORY_IMAGE_DATA_END, control | kEndsBurst);
  Trace(t38_terminal_get_logging_state(terminal_));
  Trace(t38_core_get_logging_state(core));
  Trace(t30_get_logging_state(t38_terminal_get_t30_state(terminal_)));
}

T38Stream::~T38Stream() {
  if (terminal_ != nullptr)
    t38_terminal_free(terminal_);
}

t30_state_t* T38Stream::t30() const {
  return t38_terminal_get_t30_state(terminal_);
}

int T38Stream::Transmit(t38_core_state_t*, void* user_data, const uint8_t* buf, int len,
                        int count) {
  auto* stream = static_cast<T38Stream*>(user_data);
  // A forced indicator comes with a count of 1 of the core's own.
  const int depth = count & ~kEndsBurst;
  const int sends = (count & kEndsBurst) != 0 ? 1 + kBurstEndRepeats : 1;
  const auto& datagram =
      stream->sender_.Build(Bytes(buf, static_cast<size_t>(std::max(len, 0))), depth);
  if (datagram.empty()) {
    stream->Drop("T.38 packet not sent: larger than the far end's datagram size");
    return 0;
  }
  // The same datagram again: a far end that has it drops the copy.
  for (int i = 0; i < sends; ++i)
    stream->Send(datagram.data(), datagram.size());
  ++stream->sent_;
  return 0;
}

void T38Stream::Receive(Bytes datagram) {
  t38_core_state_t* core = t38_terminal_get_t38_core_state(terminal_);
  auto verdict = receiver_.Accept(datagram, [&](uint16_t seq, Bytes ifp) {
    t38_core_rx_ifp_packet(core, ifp.data(), static_cast<int>(ifp.size()), seq);
  });
  if (verdict == UdptlReceiver::Verdict::kMalformed)
    Drop(std::string("UDPTL datagram dropped: ") + UdptlErrorText(receiver_.last_error()));
  else if (verdict == UdptlReceiver::Verdict::kFarOff)
    Drop("UDPTL datagram dropped: sequence number far off the stream");
}

void T38Stream::Advance(int samples) {
  t38_terminal_send_timeout(terminal_, samples);
}

G711Stream::G711Stream(UdpSocket socket, const sockaddr_in& remote, bool calling,
                       const G711StreamSettings& settings, DropSink drops, Drive drive)
    : FaxStream(std::move(socket), remote, drive, "RTP", std::move(drops)),
      settings_(settings),
      g711_law_(settings.payload_type == kPayloadPcma ? G711_ALAW : G711_ULAW),
      jitter_(settings.jitter_delay),
      ssrc_(RandomSsrc()) {
  fax_ = fax_init(nullptr, calling ? 1 : 0);
  if (fax_ == nullptr)
    throw AppError(kFaxDeviceError, "cannot make a G.711 fax terminal: out of memory");
  fax_set_transmit_on_idle(fax_, 1);
  Trace(fax_get_logging_state(fax_));
  Trace(t30_get_logging_state(fax_get_t30_state(fax_)));
  packet_.reserve(12 + 160);
}

G711Stream::~G711Stream() {
  if (fax_ != nullptr)
    fax_free(fax_);
}

t30_state_t* G711Stream::t30() const {
  return fax_get_t30_state(fax_);
}

void G711Stream::Configure(const sockaddr_in& remote, int payload_type) {
  settings_.payload_type = payload_type;
  g711_law_ = payload_type == kPayloadPcma ? G711_ALAW : G711_ULAW;
  // Taking the lock publishes the law to the thread that pumps.
  set_remote(remote);
}

void G711Stream::Receive(Bytes datagram) {
  RtpPacket packet;
  if (!ParseRtp(datagram, packet)) {
    Drop("RTP datagram dropped: not an RTP packet");
    return;
  }
  // Comfort noise, telephone events and the like carry no fax signal.
  if (packet.payload_type != settings_.payload_type)
    return;
  if (packet.payload.size() > kMaxG711Payload) {
    Drop("RTP datagram dropped: more than 120 ms of audio");
    return;
  }
  int16_t samples[kMaxG711Payload];
  for (size_t n = 0; n < packet.payload.size(); ++n)
    samples[n] = g711_law_ == G711_ALAW ? alaw_to_linear(packet.payload[n])
                                        : ulaw_to_linear(packet.payload[n]);
  jitter_.Put(packet.ssrc, packet.timestamp,
              std::span<const int16_t>(samples, packet.payload.size()));
  ++received_;
}

void G711Stream::Advance(int samples) {
  int16_t audio[160];
  samples = std::min(samples, 160);
  jitter_.Take(std::span<int16_t>(audio, static_cast<size_t>(samples)));
  fax_rx(fax_, audio, samples);

  int produced = fax_tx(fax_, audio, samples);
  for (int n = std::max(produced, 0); n < samples; ++n)
    audio[n] = 0;
  uint8_t payload[160];
  for (int n = 0; n < samples; ++n)
    payload[n] = g711_law_ == G711_ALAW ? linear_to_alaw(audio[n]) : linear_to_ulaw(audio[n]);
  RtpPacket packet;
  packet.payload_type = settings_.payload_type;
  packet.seq = seq_++;
  packet.timestamp = timestamp_;
  packet.ssrc = ssrc_;
  packet.payload = std::span<const uint8_t>(payload, static_cast<size_t>(samples));
  timestamp_ += static_cast<uint32_t>(samples);
  packet_.clear();
  WriteRtp(packet, packet_);
  Send(packet_.data(), packet_.size());
}

}  // namespace telquin::fax::sip

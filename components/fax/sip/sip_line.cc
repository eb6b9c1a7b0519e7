#include "sip_line.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <chrono>
#include <thread>

namespace telquin::fax::sip {
namespace {

// Line time T.30 is given after a hang-up of the far end: its last frame
// (DCN, 3 s preamble at most) goes out within it.
constexpr int kCoastSamples = 4 * 8000;

}  // namespace

SipLine::SipLine(std::shared_ptr<SipAgent> agent, std::string name, bool answers,
                 std::shared_ptr<void> keep)
    : keep_(std::move(keep)), agent_(std::move(agent)), name_(std::move(name)), answers_(answers) {}

SipLine::~SipLine() {
  HangUp();
  if (ringing_)
    agent_->HangUp(ringing_);
}

lines::LineOffer SipLine::offer() const {
  lines::LineOffer offer;
  offer.modems = lines::kAllModems;
  // Audio over a packet network needs error correction to carry a page
  // through a lost packet; T.38 keeps it on as well.
  offer.ecm = true;
  offer.sends = true;
  offer.answers = answers_;
  offer.rings = 1;
  return offer;
}

t30_state_s* SipLine::Dial(const std::string& number) {
  HangUp();
  ClearFailure();
  replaced_ = nullptr;
  old_streams_.clear();
  call_ = agent_->Dial(number);
  hung_up_ = false;
  coasted_ = 0;
  state_ = lines::LinkState::kConnecting;
  stream_ = call_->stream();
  return stream_->t30();
}

bool SipLine::WaitForCall(int wait_ms) {
  if (!answers_)
    return false;
  if (!ringing_)
    ringing_ = agent_->NextIncoming(wait_ms);
  return ringing_ != nullptr;
}

t30_state_s* SipLine::Answer() {
  if (!ringing_) {
    Fail(lines::LineFault::kRefused, name_ + ": no call rang in");
    return nullptr;
  }
  HangUp();
  ClearFailure();
  replaced_ = nullptr;
  old_streams_.clear();
  call_ = std::move(ringing_);
  ringing_.reset();
  hung_up_ = false;
  coasted_ = 0;
  state_ = lines::LinkState::kConnecting;
  stream_ = call_->stream();
  agent_->Answer(call_);
  return stream_->t30();
}

std::string SipLine::called_number() const {
  return call_ ? call_->called_number() : std::string();
}

int SipLine::Pump(int wait_ms) {
  if (!call_ || hung_up_)
    return 0;
  int samples = 0;
  auto state = call_->state();
  if (state == SipCall::State::kEnded && Coasting()) {
    samples = stream_->Coast();
    coasted_ += samples;
    Sample();
    return samples;
  }
  if (state == SipCall::State::kEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 20)));
  } else if (state != SipCall::State::kConnected) {
    // Ringing: no media yet. The wall time passes as line time so that the
    // driver's stop and limit checks still run; T.30 waits.
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 20)));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    samples = static_cast<int>(waited.count() * 8);
  } else {
    samples = stream_->Pump(wait_ms);
    t30_stats_t stats{};
    t30_get_transfer_statistics(stream_->t30(), &stats);
    if (stats.pages_tx > 0 || stats.pages_rx > 0)
      call_->MarkPagesStarted();
    if (auto replacement = call_->TakeReplacement()) {
      // The old engine stays alive until the next call: the driver may
      // still read it.
      old_streams_.push_back(stream_);
      stream_ = replacement;
      replaced_ = stream_->t30();
    }
  }
  Sample();
  return samples;
}

void SipLine::Sample() {
  switch (call_->state()) {
    case SipCall::State::kCalling:
    case SipCall::State::kRinging:
      state_ = lines::LinkState::kConnecting;
      break;
    case SipCall::State::kConnected:
      state_ = lines::LinkState::kConnected;
      break;
    case SipCall::State::kEnded:
      if (Coasting())
        break;
      NoteEnd();
      state_ = lines::LinkState::kEnded;
      break;
  }
}

bool SipLine::Coasting() const {
  // A far end that hangs up once it has our last frame must not make the
  // call fail: T.30 still finishes sending it (DCN) before the line says
  // the call is over.
  return call_->end() == CallEnd::kHungUp && state_ == lines::LinkState::kConnected &&
         coasted_ < kCoastSamples;
}

t30_state_s* SipLine::TakeReplacedEngine() {
  t30_state_s* engine = replaced_;
  replaced_ = nullptr;
  return engine;
}

lines::LinkState SipLine::state() const {
  return state_;
}

void SipLine::NoteEnd() {
  std::string text = call_->end_text();
  switch (call_->end()) {
    case CallEnd::kNone:
      break;
    case CallEnd::kBusy:
      Fail(lines::LineFault::kBusy, "the line is busy (" + text + ")");
      break;
    case CallEnd::kNoAnswer:
      Fail(lines::LineFault::kNoAnswer, "no answer (" + text + ")");
      break;
    case CallEnd::kUnknownNumber:
      Fail(lines::LineFault::kRefused, "the number is unknown (" + text + ")");
      break;
    case CallEnd::kUnavailable:
      Fail(lines::LineFault::kNoDialTone, "the SIP trunk cannot take the call now (" + text + ")");
      break;
    case CallEnd::kRefused:
      Fail(lines::LineFault::kRefused, "the call was refused (" + text + ")");
      break;
    case CallEnd::kHungUp:
      Fail(lines::LineFault::kLost, text);
      break;
    case CallEnd::kExpired:
      Fail(lines::LineFault::kLost, text);
      break;
    case CallEnd::kLost:
      Fail(lines::LineFault::kLost, text);
      break;
  }
}

void SipLine::HangUp() {
  if (call_ && !hung_up_) {
    // A call the far end or the network ended says why before it goes.
    Sample();
    agent_->HangUp(call_);
  }
  hung_up_ = true;
}

bool SipLine::t38() const {
  return call_ && call_->t38();
}

}  // namespace telquin::fax::sip

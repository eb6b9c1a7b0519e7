#pragma once
// A line that carries fax as 8 kHz 16-bit linear audio: T.30 runs through
// spandsp's fax modems (fax_state) here, and a kind of audio line only moves
// blocks of samples (memory for the software line, RTP with G.711 for SIP).

#include <cstdint>
#include <string>

#include "lines/line.h"

struct fax_state_s;

namespace telquin::fax::lines {

// 20 ms of audio.
inline constexpr int kBlockSamples = 160;
inline constexpr int kSampleRate = 8000;

class AudioLine : public Line {
 public:
  ~AudioLine() override;

  t30_state_s* Dial(const std::string& number) override;
  t30_state_s* Answer() override;
  // Moves one block each way.
  int Pump(int wait_ms) override;
  LinkState state() const override { return state_; }
  void HangUp() override;

 protected:
  // Sets up the audio path: rings `number` (calling) or takes the call that
  // rang. False, with Fail(), when it cannot.
  virtual bool ConnectAudio(const std::string& number, bool calling) = 0;
  // Sends `tx` and fills `rx` with the far end's audio of the same moment
  // (silence where none came), both kBlockSamples long, waiting at most
  // `wait_ms` where the line runs in real time. False, with Fail(), when the
  // line is gone.
  virtual bool ExchangeAudio(const int16_t* tx, int16_t* rx, int wait_ms) = 0;
  virtual void DisconnectAudio() = 0;

  // Kinds that know better (a SIP call ringing) say where the call is;
  // connected by default once ConnectAudio succeeded.
  void SetState(LinkState state) { state_ = state; }

 private:
  t30_state_s* Start(const std::string& number, bool calling);

  fax_state_s* fax_ = nullptr;
  LinkState state_ = LinkState::kIdle;
  bool connected_ = false;
};

}  // namespace telquin::fax::lines

/*
 * Runs the T.30 side of a fax call over blocks of linear audio. Starting a call sets up the audio
 * path first and then a fresh spandsp engine, and each pump trades one block between that engine
 * and the line. Hanging up releases the audio path but keeps the engine, so its T.30 state can
 * still be read until the next start or destruction.
 */
#include "lines/audio_line.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <cstring>

namespace telquin::fax::lines {

AudioLine::~AudioLine() {
  if (fax_ != nullptr)
    fax_free(fax_);
}

t30_state_t* AudioLine::Start(const std::string& number, bool calling) {
  ClearFailure();
  if (fax_ != nullptr) {
    fax_free(fax_);
    fax_ = nullptr;
  }
  state_ = LinkState::kConnecting;
  if (!ConnectAudio(number, calling)) {
    Fail(LineFault::kRefused, "cannot start a call on " + name());
    state_ = LinkState::kEnded;
    return nullptr;
  }
  // Set before the engine is made, so HangUp still releases the audio path when fax_init fails.
  connected_ = true;
  fax_ = fax_init(nullptr, calling ? 1 : 0);
  if (fax_ == nullptr) {
    Fail(LineFault::kRefused, name() + ": out of memory");
    state_ = LinkState::kEnded;
    return nullptr;
  }
  fax_set_transmit_on_idle(fax_, 1);
  // ConnectAudio may already have moved the state through SetState; only an untouched kConnecting
  // becomes kConnected.
  if (state_ == LinkState::kConnecting)
    state_ = LinkState::kConnected;
  return fax_get_t30_state(fax_);
}

t30_state_t* AudioLine::Dial(const std::string& number) {
  return Start(number, true);
}

t30_state_t* AudioLine::Answer() {
  return Start("", false);
}

int AudioLine::Pump(int wait_ms) {
  if (fax_ == nullptr || state_ == LinkState::kEnded)
    return 0;
  int16_t tx[kBlockSamples];
  int16_t rx[kBlockSamples];
  // The engine may give less than a block; after 100 samples the other 60 are filled with silence.
  int produced = fax_tx(fax_, tx, kBlockSamples);
  if (produced < kBlockSamples)
    std::memset(tx + produced, 0, sizeof(int16_t) * (kBlockSamples - produced));
  if (!ExchangeAudio(tx, rx, wait_ms)) {
    state_ = LinkState::kEnded;
    return 0;
  }
  fax_rx(fax_, rx, kBlockSamples);
  return kBlockSamples;
}

void AudioLine::HangUp() {
  if (connected_) {
    connected_ = false;
    DisconnectAudio();
  }
  if (state_ != LinkState::kEnded)
    state_ = LinkState::kIdle;
}

}  // namespace telquin::fax::lines

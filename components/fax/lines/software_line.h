#pragma once
// The software line: an audio line joined in memory to a second audio line
// on which a fax terminal inside the component answers (a CallDriver
// receiving) and files what it receives. Line time is simulated (160-sample
// blocks as fast as the processor goes) unless the line is paced.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fax_store.h"
#include "lines/audio_line.h"

namespace telquin::fax::lines {

// Behaviour of the line, from the device's options ("noanswer", "hangup=N",
// "pace=N", separated by ';').
struct LineOptions {
  bool answer = true;
  int hangup_after_pages = -1;  // -1: never
  // 0: as fast as the processor goes; N: the call takes its line time / N,
  // waiting like a real line, so several lines overlap as modems do.
  int pace = 0;
};

// Raises error 5 naming an option it does not know.
LineOptions ParseLineOptions(const std::string& options);

class SoftwareLine : public AudioLine {
 public:
  // The far end writes what it receives to a file `rx_image()` names (G4)
  // and hands it to `file_received` once its call is over; nothing is
  // handed on (and no file left) when no page arrived.
  SoftwareLine(std::string name, LineOptions options, std::function<std::string()> rx_image,
               std::function<void(const ReceivedFax&)> file_received);
  ~SoftwareLine() override;

  std::string name() const override { return name_; }
  LineOffer offer() const override;

 protected:
  bool ConnectAudio(const std::string& number, bool calling) override;
  bool ExchangeAudio(const int16_t* tx, int16_t* rx, int wait_ms) override;
  void DisconnectAudio() override;

 private:
  class FarEnd;

  std::string name_;
  LineOptions options_;
  std::function<std::string()> rx_image_;
  std::function<void(const ReceivedFax&)> file_received_;
  std::unique_ptr<FarEnd> far_end_;
  int64_t samples_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// The far end's station ident.
inline constexpr const char* kSoftwareFarEndIdent = "TELQUIN SOFTLINE";

}  // namespace telquin::fax::lines

/*
 * Joins a sending line to a receiving fax terminal in the same process, one audio block at a time.
 * Connecting builds the far end and starts its driver receiving; each block the caller sends is
 * then given to that driver, and what it says comes back as the caller's incoming audio.
 * Disconnecting feeds the far end silence until its call ends or a limit is reached, then collects
 * its report and passes on a received fax. Both ends run on the caller's thread, so neither needs
 * a lock.
 */
#include "lines/software_line.h"

#include <cstring>
#include <sstream>
#include <thread>

#include "app_error.h"
#include "fax_control.h"
#include "lines/call_driver.h"

namespace telquin::fax::lines {
namespace {

// After the caller's last frame the far end hears the line quiet this long
// at most before it gives up on its own.
constexpr int64_t kFarEndQuietSamples = 60L * kSampleRate;

// Once a first non-blank character is found, the search from the end must find one too, so the
// length is at least 1.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

LineOptions ParseLineOptions(const std::string& options) {
  LineOptions parsed;
  std::istringstream items(options);
  // Empty items are skipped, so a trailing ';' is harmless, and a repeated option takes its last
  // value.
  for (std::string item; std::getline(items, item, ';');) {
    item = Trim(item);
    if (item.empty())
      continue;
    if (item == "noanswer") {
      parsed.answer = false;
    } else if (item.rfind("hangup=", 0) == 0) {
      std::string number = item.substr(7);
      // At most four digits are let through, which keeps std::stoi from overflowing or throwing. A
      // count of 0 is accepted here.
      if (number.empty() || number.size() > 4 ||
          number.find_first_not_of("0123456789") != std::string::npos)
        throw AppError(kInvalidProcedureCall,
                       "software line option \"" + item + "\": a page count is needed");
      parsed.hangup_after_pages = std::stoi(number);
    } else if (item.rfind("pace=", 0) == 0) {
      std::string number = item.substr(5);
      // Zero is refused because a pace of 0 is the field's own mark for an unpaced line.
      if (number.empty() || number.size() > 4 ||
          number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) < 1)
        throw AppError(kInvalidProcedureCall, "software line option \"" + item +
                                                  "\": a speed-up from 1 to 9999 is needed");
      parsed.pace = std::stoi(number);
    } else {
      throw AppError(
          kInvalidProcedureCall,
          "software line option \"" + item + "\" is unknown (known: noanswer, hangup=N, pace=N)");
    }
  }
  return parsed;
}

// The answering terminal's line: its audio is whatever the caller's line
// hands over for the block being exchanged.
class SoftwareLine::FarEnd : public AudioLine {
 public:
  explicit FarEnd(std::string name) : name_(std::move(name)), driver_(*this) {}
  std::string name() const override { return name_; }
  LineOffer offer() const override { return LineOffer{}; }

  CallDriver& driver() { return driver_; }
  // Runs the far end for one block: it hears `heard` and says what it says.
  void Exchange(const int16_t* heard, int16_t* said) {
    heard_ = heard;
    // When the step returns false, the buffer is cleared so that the caller hears silence and not
    // the far end's previous block again.
    if (!driver_.Step(0))
      std::memset(said_, 0, sizeof said_);
    std::memcpy(said, said_, sizeof said_);
  }

 protected:
  bool ConnectAudio(const std::string&, bool) override { return true; }
  // Directions are seen from the far end: its tx is kept for the caller to hear, and its rx is the
  // block the caller just sent, or silence while none has been handed over.
  bool ExchangeAudio(const int16_t* tx, int16_t* rx, int) override {
    std::memcpy(said_, tx, sizeof said_);
    if (heard_ != nullptr)
      std::memcpy(rx, heard_, sizeof said_);
    else
      std::memset(rx, 0, sizeof said_);
    return true;
  }
  void DisconnectAudio() override {}

 private:
  std::string name_;
  CallDriver driver_;
  const int16_t* heard_ = nullptr;
  int16_t said_[kBlockSamples] = {};
};

SoftwareLine::SoftwareLine(std::string name, LineOptions options,
                           std::function<std::string()> rx_image,
                           std::function<void(const ReceivedFax&)> file_received)
    : name_(std::move(name)),
      options_(options),
      rx_image_(std::move(rx_image)),
      file_received_(std::move(file_received)) {}

// Defined here because destroying the unique_ptr needs the complete FarEnd type, which the header
// only declares.
SoftwareLine::~SoftwareLine() = default;

LineOffer SoftwareLine::offer() const {
  return LineOffer{};
}

bool SoftwareLine::ConnectAudio(const std::string&, bool calling) {
  if (!calling) {
    Fail(LineFault::kRefused, name_ + " only sends");
    return false;
  }
  samples_ = 0;
  started_ = std::chrono::steady_clock::now();
  // Drops any far end left from an earlier call, so with "noanswer" the pointer stays null and the
  // caller hears only silence.
  far_end_.reset();
  if (!options_.answer)
    return true;  // it rings and rings
  far_end_ = std::make_unique<FarEnd>(name_);
  ReceiveRequest request;
  // A line that answers needs a callable rx_image_, since calling an empty std::function throws;
  // file_received_ may be empty.
  request.rx_image = rx_image_();
  request.station_id = kSoftwareFarEndIdent;
  request.hangup_after_pages = options_.hangup_after_pages;
  if (!far_end_->driver().StartReceive(request)) {
    Fail(LineFault::kRefused, name_ + ": its far end cannot answer");
    return false;
  }
  return true;
}

bool SoftwareLine::ExchangeAudio(const int16_t* tx, int16_t* rx, int) {
  // Waits once per 800 samples, a tenth of a second of line time. The target is counted from the
  // start of the call, so late wake-ups do not add up: at pace 4, sample 8000 is due 250 ms after
  // the start.
  if (options_.pace > 0 && samples_ % (kSampleRate / 10) == 0)
    std::this_thread::sleep_until(
        started_ + std::chrono::microseconds(samples_ * 1000000L / kSampleRate / options_.pace));
  samples_ += kBlockSamples;
  if (far_end_ != nullptr)
    far_end_->Exchange(tx, rx);
  else
    std::memset(rx, 0, sizeof(int16_t) * kBlockSamples);
  return true;
}

void SoftwareLine::DisconnectAudio() {
  if (far_end_ == nullptr)
    return;
  // The far end sees the line go quiet after the sender's last frame.
  int16_t quiet[kBlockSamples] = {};
  int16_t ignored[kBlockSamples];
  // Calls the far end directly, bypassing the pacing, so the quiet time passes as fast as the
  // processor allows. The limit is 480000 samples, a minute of line time.
  for (int64_t heard = 0; !far_end_->driver().ended() && heard < kFarEndQuietSamples;
       heard += kBlockSamples)
    far_end_->Exchange(quiet, ignored);
  ReceiveReport report = far_end_->driver().FinishReceive();
  // The report is taken first because the driver goes with the far end. With the pointer null, a
  // further disconnect returns early and cannot file the fax twice.
  far_end_.reset();
  if (report.received && file_received_)
    file_received_(*report.received);
}

}  // namespace telquin::fax::lines

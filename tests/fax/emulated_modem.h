#pragma once
// A Class 1 fax modem for the tests: spandsp's T.31 modem emulator on a
// pseudo-terminal, its audio paced in real time (20 ms blocks), and on its
// line a fax terminal that answers and files what it receives.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

struct t31_state_s;
struct fax_state_s;

namespace telquin::test {

class EmulatedModem {
 public:
  // What the "line" does when the host dials.
  // kNoCarrier: the call connects to a silent line, and the modem says
  // NO CARRIER after its S7 seconds.
  enum class Dial { kFaxAnswers, kBusy, kNoCarrier };

  // `rx_image`: where the answering terminal writes the received pages.
  EmulatedModem(Dial dial, std::string rx_image);
  ~EmulatedModem();
  EmulatedModem(const EmulatedModem&) = delete;
  EmulatedModem& operator=(const EmulatedModem&) = delete;

  const std::string& path() const { return path_; }
  // The number of the last dial command, and what the host wrote before it.
  std::string Dialled();
  std::string TextBeforeDial();
  // Whether the host went on hook after the call.
  bool HungUp() const { return hung_up_; }
  // The far end's T.30 completion code; -1 while its call runs.
  int FarEndCompletion() const { return far_end_completion_; }
  int FarEndPages() const { return far_end_pages_; }

 private:
  friend struct ModemCallbacks;
  void Serve();
  void StartFarEnd();

  Dial dial_;
  std::string rx_image_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  t31_state_s* t31_ = nullptr;
  fax_state_s* far_end_ = nullptr;
  bool cts_held_ = false;
  int pending_event_ = 0;
  std::mutex mutex_;
  std::string dialled_;
  std::string before_dial_;
  bool dial_seen_ = false;
  std::atomic<bool> hung_up_{false};
  std::atomic<int> far_end_completion_{-1};
  std::atomic<int> far_end_pages_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace telquin::test

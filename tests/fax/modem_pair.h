#pragma once
// Two Class 1 fax modems for the tests, joined by a telephone line: each is
// spandsp's T.31 modem emulator on a pseudo-terminal, their audio passed
// back to back in 20 ms blocks in real time. Dialling on one rings the
// other ("RING" every two seconds until it answers with ATA); hanging up,
// or closing the port (DTR drops), ends the call for both. Any Class 1
// program (ours, efax, HylaFAX) can sit on either end.

#include <atomic>
#include <string>
#include <thread>

struct t31_state_s;

namespace telquin::test {

class ModemPair {
 public:
  // `ring_limit`: rings after which the caller's modem gives up with NO
  // ANSWER.
  explicit ModemPair(int ring_limit = 10);
  ~ModemPair();
  ModemPair(const ModemPair&) = delete;
  ModemPair& operator=(const ModemPair&) = delete;

  // The pseudo-terminal of modem 0 or 1.
  const std::string& path(int side) const { return sides_[side].path; }
  // Calls connected so far, and whether one is up now.
  int Calls() const { return calls_; }
  bool InCall() const { return state_ == State::kConnected; }
  // The number last dialled on either modem.
  std::string Dialled();

 private:
  enum class State { kIdle, kRinging, kConnected };
  struct Side {
    int master = -1;
    std::string path;
    t31_state_s* t31 = nullptr;
    bool cts_held = false;
    bool open = false;  // a program has the port open
    int event = 0;      // a call event to deliver from the serving loop
  };
  friend struct PairCallbacks;

  void Serve();
  void NewModem(int side);
  void Control(int side, int op, const char* num);
  void HangUp(int from_side);

  Side sides_[2];
  int ring_limit_;
  std::atomic<State> state_{State::kIdle};
  int caller_ = -1;
  int rings_ = 0;
  int ring_timer_ = 0;  // 20 ms blocks until the next ring
  std::atomic<int> calls_{0};
  std::string dialled_;
  std::atomic<bool> dialled_changed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace telquin::test

#pragma once
// Two Class 1 fax modems for the tests, joined by a telephone line: each is
// spandsp's T.31 modem emulator on a pseudo-terminal, their audio passed
// back to back in 20 ms blocks in real time. Dialling on one rings the
// other ("RING" every two seconds until it answers with ATA); hanging up,
// or closing the port (DTR drops), ends the call for both. Any Class 1
// program (ours, efax, HylaFAX) can sit on either end.
//
// Faults of real lines can be switched on: fast carriers that arrive
// garbled, a far end that answers but is no fax, a far end that
// disconnects in place of confirming a page.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  // Fast carrier families (AT+FTM codes 24/48, 72/96, 73..146).
  enum Carrier { kV27ter = 1, kV29 = 2, kV17 = 4 };
  // What `from_side` sends with these carriers (a mask) reaches the other
  // modem as noise: it trains, but every byte it hands its host is random,
  // as on a line too poor for that modulation. V.21 frames always pass.
  void GarbleFastCarriers(int from_side, int carriers);
  // The AT+FTM codes `side` has sent with so far, in order.
  std::vector<int> FastCarriersSent(int side);

  enum class NotFax { kSilence, kVoice };
  // A call to `side` is answered at its first ring by no fax at all: a
  // line that stays silent, or a person speaking. Its own modem is left
  // out of the call.
  void AnswerAsNotFax(int side, NotFax kind);

  // The modem on `side` sends DCN in place of its confirmation (MCF) of
  // page `page` (counted from 1), as a receiver that gives up after a page.
  void DisconnectAtPage(int side, int page);

 private:
  enum class State { kIdle, kRinging, kConnected };
  struct Side {
    int master = -1;
    std::string path;
    t31_state_s* t31 = nullptr;
    bool cts_held = false;
    bool open = false;  // a program has the port open
    int event = 0;      // a call event to deliver from the serving loop
    // What the host is sending, read from its bytes.
    enum class Host { kCommand, kDataWait, kData, kHdlc };
    Host host = Host::kCommand;
    std::string command;  // the command line being typed
    bool dle = false;
    int frame_bytes = 0;  // of the HDLC frame being sent
    bool frame_final = false;
    int tx_code = 0;  // of the last AT+FTM
    std::vector<int> codes_sent;
    int garbled = 0;  // Carrier mask
    bool not_fax = false;
    NotFax not_fax_kind = NotFax::kSilence;
    int disconnect_page = 0;
    int confirmations = 0;
  };
  friend struct PairCallbacks;

  void Serve();
  void NewModem(int side);
  void Control(int side, int op, const char* num);
  void HangUp(int from_side);
  // Reads the host's bytes on their way into the modem, applying the faults.
  void FromHost(int side, char* data, int size);
  void FromModem(int side, const char* data, size_t size);
  bool NotFaxAt(int side);
  void NotFaxAudio(int side, int16_t* audio);

  Side sides_[2];
  int ring_limit_;
  std::atomic<State> state_{State::kIdle};
  int caller_ = -1;
  int rings_ = 0;
  int ring_timer_ = 0;  // 20 ms blocks until the next ring
  std::atomic<int> calls_{0};
  std::string dialled_;
  std::atomic<bool> dialled_changed_{false};
  std::mutex fault_mutex_;  // the faults, and what FromHost records
  uint32_t noise_ = 0x2545f491;
  int64_t not_fax_samples_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace telquin::test

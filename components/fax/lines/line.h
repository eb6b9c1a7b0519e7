#pragma once
// A fax line: what carries one T.30 session to the far end. The T.30 engine
// (spandsp's) and everything a call means - pages, outcome, status texts,
// stops, limits - live in the call driver (call_driver.h); a line only
// connects (dials or answers), carries T.30's traffic and hangs up.
//
// How a new line kind plugs in: derive from Line and
//  - in Dial/Answer, set up the medium and build the T.30 engine on it:
//    audio lines derive from AudioLine (audio_line.h) and only move 8 kHz
//    sample blocks; a packet line (T.38) builds a t38_terminal and returns
//    its T.30 state; a modem line builds a bare T.30 engine with its own
//    modem hooks (t30_init) as the Class 1 line does;
//  - in Pump, move the traffic that is due and advance T.30's timers by the
//    line time that passed, returning that time;
//  - report a failure of the line itself (busy, no carrier, port lost)
//    through failure(), never through T.30.
// The driver configures the engine it gets (idents, files, modems and ECM
// from offer(), handlers) before the first Pump. Nothing outside lines/
// knows a line's kind.

#include <string>

struct t30_state_s;

namespace telquin::fax::lines {

// The T.30 modems a line may train (spandsp's T30_SUPPORT_* bits).
inline constexpr int kModemV27ter = 0x01;
inline constexpr int kModemV29 = 0x02;
inline constexpr int kModemV17 = 0x04;
inline constexpr int kAllModems = kModemV27ter | kModemV29 | kModemV17;

// What the line offers a call; read after Dial or Answer (a modem knows its
// modulations only once probed).
struct LineOffer {
  int modems = kAllModems;
  // Error correction: frames of image data at the fast rates. Where it is
  // on, T.6 (MMR) is offered as well.
  bool ecm = true;
  // 2D coding (MR) offered; off leaves MH where there is no ECM.
  bool mr = true;
  bool sends = true;
  // Takes calls that ring in, after `rings` rings.
  bool answers = false;
  int rings = 1;
};

// Where a call stands as far as the line can tell.
enum class LinkState {
  kIdle,        // no call
  kConnecting,  // dialled or answering; the far end is not there yet
  kConnected,   // the far end is on the line (a modem heard its carrier)
  kEnded,       // the line ended the call itself: see failure()
};

// Why a line ended a call outside T.30, for the status text and retries.
enum class LineFault {
  kNone,
  kBusy,        // the far end's line is busy
  kNoAnswer,    // nobody answered
  kNoCarrier,   // answered, but no fax carrier was heard
  kNoDialTone,  // no line to dial on
  kRefused,     // the line refused to dial or answer (bad number, modem error)
  kLost,        // the device or the connection went away during the call
  kTimedOut,    // the device stopped answering
  kHungUp,      // the far end hung up during the call
};

struct LineFailure {
  LineFault fault = LineFault::kNone;
  // Says what happened and where ("the line is busy (the modem answered
  // BUSY)"); the driver puts "Failed: " in front.
  std::string text;
};

class Line {
 public:
  virtual ~Line() = default;

  // The device name of the logs' Port column.
  virtual std::string name() const = 0;
  virtual LineOffer offer() const = 0;

  // Starts a call to `number` as the calling terminal and returns the T.30
  // engine that runs over the line (owned by the line until the next Dial or
  // Answer or its end; it stays readable after HangUp). Returns nullptr when
  // the line cannot dial at all, with failure() saying why.
  virtual t30_state_s* Dial(const std::string& number) = 0;

  // For answering lines: waits up to `wait_ms` for a call to ring in; true
  // once it has rung offer().rings times and can be answered.
  virtual bool WaitForCall(int wait_ms) {
    (void)wait_ms;
    return false;
  }
  // Takes the call that rang, as the answering terminal; as Dial.
  virtual t30_state_s* Answer() {
    failure_ = {LineFault::kRefused, name() + " does not answer calls"};
    return nullptr;
  }
  // The number the caller dialled, where the line knows it (the DID).
  virtual std::string called_number() const { return {}; }

  // Carries T.30's traffic for up to `wait_ms` of wall time (a simulated
  // line ignores it and moves one block) and advances T.30's timers by the
  // line time that passed. Returns that time in samples (8000 a second).
  virtual int Pump(int wait_ms) = 0;

  // A line whose medium changes during a call (a SIP call moved from G.711
  // to T.38 by re-INVITE) starts a new T.30 engine on the new medium before
  // any page has gone. The driver asks after each Pump; when one comes, it
  // configures it as it did the first and uses only it from then on (the
  // old one is gone).
  virtual t30_state_s* TakeReplacedEngine() { return nullptr; }

  virtual LinkState state() const = 0;
  const LineFailure& failure() const { return failure_; }

  // Ends the call (idempotent): leaves any data mode, puts the line on hook.
  // The T.30 engine has been told to end already.
  virtual void HangUp() = 0;

 protected:
  // Keeps the first failure of a call.
  void Fail(LineFault fault, const std::string& text) {
    if (failure_.fault == LineFault::kNone)
      failure_ = {fault, text};
  }
  void ClearFailure() { failure_ = {}; }

  LineFailure failure_;
};

}  // namespace telquin::fax::lines

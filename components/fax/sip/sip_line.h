#pragma once
// A SIP channel as a fax line: one call at a time through the account's
// agent. A call starts on G.711 (spandsp's audio fax modem over RTP) and
// moves to T.38 when either end asks for it by re-INVITE; the line then
// hands its driver a new T.30 engine (TakeReplacedEngine). An account with
// N channels is N of these over one agent.

#include <memory>
#include <string>
#include <vector>

#include "lines/line.h"
#include "sip_agent.h"

namespace telquin::fax::sip {

class SipLine : public lines::Line {
 public:
  // `keep`: what the agent needs beyond the line's life (its media loop);
  // let go of after the agent.
  SipLine(std::shared_ptr<SipAgent> agent, std::string name, bool answers,
          std::shared_ptr<void> keep = {});
  ~SipLine() override;

  std::string name() const override { return name_; }
  lines::LineOffer offer() const override;
  t30_state_s* Dial(const std::string& number) override;
  bool WaitForCall(int wait_ms) override;
  t30_state_s* Answer() override;
  std::string called_number() const override;
  int Pump(int wait_ms) override;
  t30_state_s* TakeReplacedEngine() override;
  lines::LinkState state() const override;
  void HangUp() override;

  // Whether the call in hand runs on T.38 (for the trace and the tests).
  bool t38() const;

 private:
  // The line's fault for how the call ended outside T.30.
  void NoteEnd();
  // Takes the call's state as of now; the line reports it until the next
  // Pump, so state() and failure() always agree.
  void Sample();
  // The far end hung up during the call; its engine still runs a while.
  bool Coasting() const;

  std::shared_ptr<void> keep_;  // before agent_: destroyed after it
  std::shared_ptr<SipAgent> agent_;
  std::string name_;
  bool answers_;
  std::shared_ptr<SipCall> call_;
  std::shared_ptr<SipCall> ringing_;
  bool hung_up_ = true;
  int coasted_ = 0;  // samples run after the far end hung up
  lines::LinkState state_ = lines::LinkState::kIdle;
  // The engine in use, and those it replaced (kept until the next call:
  // an engine stays readable after HangUp).
  std::shared_ptr<FaxStream> stream_;
  std::vector<std::shared_ptr<FaxStream>> old_streams_;
  t30_state_s* replaced_ = nullptr;
};

}  // namespace telquin::fax::sip

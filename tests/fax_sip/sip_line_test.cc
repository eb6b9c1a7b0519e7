// Two SIP accounts in one process, each with its own agent, calling each
// other on 127.0.0.1: INVITE, answer, the move to T.38 (or its refusal) and
// a 3-page fax, each side's T.30 run by a small driver on its own thread as
// the call driver runs it.

#include "sip_line.h"

#include "lines/call_driver.h"

#include <gtest/gtest.h>
// A macro affects a header just when it is defined ahead of the include, so this line has to stay
// above spandsp.h.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin::fax::sip {
namespace {

using namespace std::chrono_literals;

// The outcome of one side's T.30 session. The fields are atomic because a second thread may poll
// them while the driving thread runs the engine. completion starts at -1 so that a session that
// never finished cannot pass for T30_ERR_OK, which is 0.
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> completion{-1};
  std::atomic<int> engines{0};
};

// spandsp calls this when the T.30 session is over. user_data is the Ending that Configure
// registered, which must outlive the engine's last callback.
void PhaseE(t30_state_t*, void* user_data, int completion) {
  auto* ending = static_cast<Ending*>(user_data);
  ending->completion = completion;
  // Set after completion, so a thread that sees ended as true also reads the final code.
  ending->ended = true;
}

// What the call driver does with each engine a line gives it.
void Configure(t30_state_t* t30, Ending& ending, const std::string& tx, const std::string& rx) {
  // An empty tx marks the receiving side, here for the station name and below for the choice
  // between sending and receiving a file.
  t30_set_tx_ident(t30, tx.empty() ? "RECEIVER" : "SENDER");
  t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
  // T.6 coding, offered below, is allowed in T.30 only together with error correction mode.
  t30_set_ecm_capability(t30, 1);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_phase_e_handler(t30, PhaseE, &ending);
  if (!tx.empty())
    t30_set_tx_file(t30, tx.c_str(), -1, -1);
  else
    t30_set_rx_file(t30, rx.c_str(), -1);
  // Counts the engines a call went through: 1 if it stays on audio, 2 if it moves to T.38.
  ++ending.engines;
}

// Pumps a line until T.30 ends, the line ends the call, or time runs out.
void Drive(SipLine& line, t30_state_t* t30, Ending& ending, const std::string& tx,
           const std::string& rx) {
  Configure(t30, ending, tx, rx);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The deadline keeps a stalled call from hanging the test run, and the state check ends the loop
  // for a call that was refused and will never reach phase E.
  while (!ending.ended && std::chrono::steady_clock::now() < deadline &&
         line.state() != lines::LinkState::kEnded) {
    line.Pump(50);
    // The move to T.38 brings a fresh engine that has none of the earlier settings, so handler,
    // files and modes are set again. t30 must follow it, because the termination below has to act
    // on the engine in use.
    if (t30_state_t* replaced = line.TakeReplacedEngine()) {
      t30 = replaced;
      Configure(t30, ending, tx, rx);
    }
  }
  // Ending the session here also runs the phase E handler, so ended becomes true even after a
  // timeout or a lost call. A thread that loops until ended is set depends on this.
  if (!ending.ended)
    t30_terminate(t30);
  line.HangUp();
}

// Holds one answering and one calling agent on a shared media loop, plus a 3-page fax to send
// between them. Tests call MakeAgents first and then put a SipLine on each agent.
class SipLines : public ::testing::Test {
 protected:
  SipLines() : loop_(2ms) {}

  void SetUp() override {
    // 1728 dots is the standard fax line width, and 204 by 98 dots per inch is standard fax
    // resolution.
    pages_ = {test::PatternPage(1728, 1100, 0), test::PatternPage(1728, 1100, 1),
              test::PatternPage(1728, 1100, 2)};
    tx_ = dir_ / "out.tif";
    rx_ = dir_ / "in.tif";
    test::WritePages(tx_, pages_, 204, 98);
  }

  // The answering account, then the calling one, which sends its calls to
  // the first as its peer.
  void MakeAgents(bool answer_t38, const std::vector<std::string>& answer_peers,
                  const std::function<void(SipAccount&, SipAccount&)>& adjust = {}) {
    SipAccount answering;
    // Port 0 lets the system choose. The calling account needs the real number as its registrar
    // port, so the answering agent has to be built first and asked for it.
    answering.local_port = 0;
    answering.peers = answer_peers;
    answering.t38 = answer_t38;
    SipAccount calling;
    // Runs before either agent exists, because the agents are built from these structs. The
    // calling account's local port, registrar, user and peers are assigned afterwards and override
    // whatever adjust put there.
    if (adjust)
      adjust(answering, calling);
    answering_ = std::make_shared<SipAgent>(answering, loop_, [this](const std::string& text) {
      // The agent may report from another thread than the test's, so log_ is touched under mutex_
      // here and where it is read.
      std::lock_guard lock(mutex_);
      log_.push_back(text);
    });
    calling.local_port = 0;
    calling.registrar_host = "127.0.0.1";
    calling.registrar_port = answering_->local_port();
    calling.user = "fax";
    calling.peers = {"127.0.0.1"};
    calling_ = std::make_shared<SipAgent>(calling, loop_);
  }

  // Counts received pages that match the sent page at the same position without a single differing
  // dot. A missing file gives 0, and three pages with the second damaged give 2.
  int PagesArrivedWhole() {
    if (!std::filesystem::exists(rx_))
      return 0;
    auto got = test::ReadPages(rx_);
    int whole = 0;
    for (size_t i = 0; i < got.size() && i < pages_.size(); ++i)
      whole += test::DifferentDots(pages_[i], got[i].page, 0) == 0;
    return whole;
  }

  test::TempDir dir_;
  // Declared ahead of the agents that hold a reference to it, so it is destroyed after them.
  MediaLoop loop_;
  std::shared_ptr<SipAgent> answering_, calling_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<test::Page> pages_;
  std::string tx_, rx_;
};

TEST_F(SipLines, SendAFaxOverT38AndOverG711WhenT38IsRefused) {
  for (bool t38 : {true, false}) {
    SCOPED_TRACE(t38 ? "T.38" : "T.38 refused");
    // Pages left over from the T.38 round must not count as received in the G.711 round.
    std::filesystem::remove(rx_);
    MakeAgents(t38, {"127.0.0.1"});
    SipLine sender(calling_, "SIP 1", false);
    SipLine receiver(answering_, "SIP 2", true);
    Ending sent, received;
    std::string called;
    bool receiver_t38 = false;
    // Waiting for the call blocks, so the answering side needs its own thread while the test
    // thread dials. A failed ASSERT in here leaves just this lambda, not the test.
    std::thread answer([&] {
      ASSERT_TRUE(receiver.WaitForCall(10000));
      t30_state_t* t30 = receiver.Answer();
      ASSERT_NE(t30, nullptr);
      called = receiver.called_number();
      // Looked at while the call is on, since a hang-up forgets it.
      std::thread watch([&] {
        while (!received.ended) {
          // Stays true once T.38 was seen. A plain bool is enough, since this thread alone writes
          // it and the test reads it after both joins.
          receiver_t38 = receiver_t38 || receiver.t38();
          std::this_thread::sleep_for(10ms);
        }
      });
      Drive(receiver, t30, received, "", rx_);
      watch.join();
    });
    // The dash is dropped on the way: the receiver is expected to see 5551234.
    t30_state_t* t30 = sender.Dial("555-1234");
    ASSERT_NE(t30, nullptr);
    Drive(sender, t30, sent, tx_, "");
    answer.join();

    EXPECT_EQ(sent.completion, T30_ERR_OK)
        << t30_completion_code_to_str(sent.completion) << " " << sender.failure().text;
    EXPECT_EQ(received.completion, T30_ERR_OK) << t30_completion_code_to_str(received.completion);
    EXPECT_EQ(PagesArrivedWhole(), 3);
    EXPECT_EQ(called, "5551234");
    // On T.38 each side's driver got the second engine the move made.
    EXPECT_EQ(receiver_t38, t38);
    EXPECT_EQ(sent.engines, t38 ? 2 : 1);
    EXPECT_EQ(received.engines, t38 ? 2 : 1);
    // Nothing is left open once both hung up.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Calls and streams are closed in the background after HangUp returns, so the counts get up to
    // 5 seconds to reach zero before they are checked.
    while ((calling_->live_calls() + answering_->live_calls() > 0 || loop_.stream_count() > 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calling_->live_calls(), 0u);
    EXPECT_EQ(answering_->live_calls(), 0u);
    EXPECT_EQ(loop_.stream_count(), 0u);
    calling_.reset();
    answering_.reset();
  }
}

// The same two calls as above, but run by SendOnLine and ReceiveOnLine in place of the small
// driver, so engine replacement is handled by the real call driver.
TEST_F(SipLines, TheCallDriverSendsAndReceivesOverThem) {
  for (bool t38 : {true, false}) {
    SCOPED_TRACE(t38 ? "T.38" : "T.38 refused");
    MakeAgents(t38, {"127.0.0.1"});
    SipLine sender(calling_, "SIP 1", false);
    SipLine receiver(answering_, "SIP 2", true);
    lines::ReceiveReport report;
    std::thread answer([&] {
      ASSERT_TRUE(receiver.WaitForCall(10000));
      lines::ReceiveRequest request;
      // Each round writes its own file, so no leftover has to be removed.
      request.rx_image = dir_ / (t38 ? "rx-t38.tif" : "rx-g711.tif");
      request.station_id = "RECEIVER";
      // Written by the answering thread and read by the test after join, so it needs no lock.
      report = lines::ReceiveOnLine(receiver, request);
    });
    lines::SendRequest request;
    request.number = "5551234";
    request.tx_file = tx_;
    request.station_id = "SENDER";
    lines::SendReport sent = lines::SendOnLine(sender, request);
    answer.join();
    EXPECT_TRUE(sent.outcome.success) << sent.outcome.status;
    EXPECT_EQ(sent.outcome.pages_sent, 3);
    ASSERT_TRUE(report.received) << report.status;
    EXPECT_EQ(report.received->status, "Received");
    EXPECT_EQ(report.received->called_number, "5551234");
    EXPECT_EQ(report.received->pages, 3);
    calling_.reset();
    answering_.reset();
  }
}

TEST_F(SipLines, ACallFromAnAddressThatIsNoPeerIsRefusedAndLoggedOnce) {
  MakeAgents(true, {"192.0.2.1"});
  for (int i = 0; i < 3; ++i) {
    SipLine sender(calling_, "SIP 1", false);
    Ending sent;
    t30_state_t* t30 = sender.Dial("5551234");
    // No far end ever answers, so the loop in Drive stops on the line's ended state and not on
    // phase E.
    Drive(sender, t30, sent, tx_, "");
    EXPECT_EQ(sender.failure().fault, lines::LineFault::kRefused);
    EXPECT_EQ(sender.failure().text, "the call was refused (403 Forbidden)");
  }
  // A refused call must not be queued for a line to pick up.
  EXPECT_EQ(answering_->NextIncoming(0), nullptr);
  std::lock_guard lock(mutex_);
  // Three refused calls from one address leave a single entry, so a persistent caller does not
  // fill the log.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("SIP call refused (403)"), std::string::npos) << log_[0];
}

TEST_F(SipLines, AnAccountListeningOnEveryAddressTakesCallsAndMovesThemToT38) {
  SipAccount answering;
  answering.local_address = "0.0.0.0";
  answering.local_port = UdpSocket::Bind("127.0.0.1", 0).port();
  answering.peers = {"127.0.0.1"};
  answering_ = std::make_shared<SipAgent>(answering, loop_);
  SipAccount calling;
  calling.local_port = 0;
  calling.registrar_host = "127.0.0.1";
  calling.registrar_port = answering.local_port;
  calling.user = "fax";
  calling_ = std::make_shared<SipAgent>(calling, loop_);
  SipLine sender(calling_, "SIP 1", false);
  SipLine receiver(answering_, "SIP 2", true);
  // Dial returns before the call is answered, which lets one thread dial, wait, answer and then
  // pump both lines.
  sender.Dial("5551234");
  ASSERT_TRUE(receiver.WaitForCall(5000));
  receiver.Answer();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Both lines are pumped in turn until each reports T.38 or 10 seconds pass. The engines get no
  // files, since the move itself is what is tested and no page is sent.
  while (!(sender.t38() && receiver.t38()) && std::chrono::steady_clock::now() < deadline) {
    sender.Pump(10);
    receiver.Pump(10);
  }
  EXPECT_TRUE(sender.t38());
  EXPECT_TRUE(receiver.t38());
  sender.HangUp();
  receiver.HangUp();
}

// A test CA with a certificate for 127.0.0.1 under it, and a stranger's CA
// with one of its own, made by openssl in `folder`.
bool MakeCertificates(const std::string& folder) {
  // The agents connect to an IP address, and a certificate matches one through an IP entry in
  // subjectAltName, not a DNS entry.
  std::ofstream(folder + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  std::ofstream(folder + "/elsewhere.cnf") << "subjectAltName=DNS:elsewhere.invalid\n";
  std::string make;
  for (const char* ca : {"ca", "stranger-ca"}) {
    // -nodes leaves the keys without a pass phrase, so no command stops to ask for one. The &&
    // chain stops at the first step that fails.
    make += std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=") + ca +
            " -keyout " + folder + "/" + ca + ".key -out " + folder + "/" + ca + ".pem && ";
  }
  struct Leaf {
    const char* name;
    const char* ca;
    const char* host;
    const char* ext;
  };
  // Each of the two bad certificates has one thing wrong: "theirs" names the right address but is
  // signed by the stranger's CA, while "elsewhere" is signed by our CA but names another host.
  for (const Leaf& leaf :
       {Leaf{"ours", "ca", "127.0.0.1", "ext"}, Leaf{"theirs", "stranger-ca", "127.0.0.1", "ext"},
        Leaf{"elsewhere", "ca", "elsewhere.invalid", "elsewhere"}}) {
    std::string base = folder + "/" + leaf.name, name = leaf.name, ca = leaf.ca;
    // Signing a request does not carry subjectAltName over from it by default, so the extension is
    // supplied from the .cnf file at that step.
    make += "openssl req -newkey rsa:2048 -nodes -subj /CN=" + std::string(leaf.host) +
            " -keyout " + base + ".key -out " + base + ".csr && openssl x509 -req -days 2 -in " +
            base + ".csr -CA " + folder + "/" + ca + ".pem -CAkey " + folder + "/" + ca +
            ".key -CAcreateserial -out " + base + ".pem -extfile " + folder + "/" + leaf.ext +
            ".cnf && ";
  }
  // Gives the trailing && of the last command something to run.
  make += "true >/dev/null 2>&1";
  // The parentheses make the redirection cover the whole chain, and a status of 0 means every step
  // succeeded.
  return std::system(("(" + make + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(SipLines, AFaxGoesOverTlsAndAFarEndTheCaDidNotSignIsRefused) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "openssl is missing (Debian package openssl)";
  std::string folder = dir_.path();
  ASSERT_TRUE(MakeCertificates(folder));
  // Builds the adjust function for MakeAgents. The certificate name is captured by copy because
  // the parameter is gone by the time the inner lambda runs; folder lives as long as the test and
  // is captured by reference.
  auto tls = [&](const std::string& answering_certificate) {
    return [&, answering_certificate](SipAccount& answering, SipAccount& calling) {
      for (SipAccount* account : {&answering, &calling}) {
        account->transport = "tls";
        account->tls_ca = folder + "/ca.pem";
      }
      // The answering side's certificate is what varies between rounds. The calling side always
      // presents the good one, so a failure comes from checking the answering side.
      answering.tls_certificate = folder + "/" + answering_certificate + ".pem";
      answering.tls_key = folder + "/" + answering_certificate + ".key";
      calling.tls_certificate = folder + "/ours.pem";
      calling.tls_key = folder + "/ours.key";
    };
  };
  {
    SCOPED_TRACE("signed by our CA");
    MakeAgents(true, {"127.0.0.1"}, tls("ours"));
    SipLine sender(calling_, "SIP 1", false);
    SipLine receiver(answering_, "SIP 2", true);
    Ending sent, received;
    std::thread answer([&] {
      ASSERT_TRUE(receiver.WaitForCall(10000));
      t30_state_t* t30 = receiver.Answer();
      ASSERT_NE(t30, nullptr);
      Drive(receiver, t30, received, "", rx_);
    });
    t30_state_t* t30 = sender.Dial("5551234");
    ASSERT_NE(t30, nullptr);
    Drive(sender, t30, sent, tx_, "");
    answer.join();
    EXPECT_EQ(sent.completion, T30_ERR_OK)
        << t30_completion_code_to_str(sent.completion) << " " << sender.failure().text;
    EXPECT_EQ(received.completion, T30_ERR_OK) << t30_completion_code_to_str(received.completion);
    EXPECT_EQ(PagesArrivedWhole(), 3);
    calling_.reset();
    answering_.reset();
  }
  for (const char* certificate : {"theirs", "elsewhere"}) {
    SCOPED_TRACE(certificate);
    MakeAgents(true, {"127.0.0.1"}, tls(certificate));
    SipLine sender(calling_, "SIP 1", false);
    Ending sent;
    // An engine is returned before the TLS session stands, so the refusal shows up later, while
    // Drive pumps the line.
    t30_state_t* t30 = sender.Dial("5551234");
    ASSERT_NE(t30, nullptr);
    Drive(sender, t30, sent, tx_, "");
    EXPECT_EQ(sender.failure().fault, lines::LineFault::kRefused);
    // The 8 seconds end well within Drive's 60, so the line's own failure stops the loop and its
    // text is what gets checked.
    EXPECT_EQ(sender.failure().text,
              "the call was refused (no TLS session with the far end within 8 seconds; its "
              "certificate may not be signed by the CA in tls_ca, may have expired or name "
              "another host, or it does not answer)");
    // Waits a moment for a call that must not come: without a TLS session the INVITE never reaches
    // the answering agent.
    EXPECT_EQ(answering_->NextIncoming(500), nullptr);
    EXPECT_EQ(calling_->live_calls(), 0u);
    calling_.reset();
    answering_.reset();
  }
}

TEST(SipCallEnd, FinalResponsesMapToWhatALineReports) {
  struct Case {
    int status;
    CallEnd end;
  };
  // The hundreds digit alone does not decide: 404, 408, 486 and 403 are all 4xx and give four
  // different ends, while 600 is busy just like 486.
  const Case cases[] = {
      {486, CallEnd::kBusy},          {600, CallEnd::kBusy},        {404, CallEnd::kUnknownNumber},
      {484, CallEnd::kUnknownNumber}, {408, CallEnd::kNoAnswer},    {480, CallEnd::kNoAnswer},
      {503, CallEnd::kUnavailable},   {500, CallEnd::kUnavailable}, {403, CallEnd::kRefused},
      {488, CallEnd::kRefused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallEndOfStatus(c.status), c.end) << c.status;
}

}  // namespace
}  // namespace telquin::fax::sip

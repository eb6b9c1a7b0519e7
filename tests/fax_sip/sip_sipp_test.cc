// Signalling edge cases against sipp (Debian sip-tester) as the far end:
// each scenario is a far end that behaves in one odd way; the call must end
// with the right text and leave nothing open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <atomic>
#include <regex>

#include "lines/call_driver.h"
#include "sip_line.h"
#include "test_env.h"
#include "tiff_fixture.h"

extern char** environ;

namespace telquin::fax::sip {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSipp = "/usr/bin/sipp";

// A response to the last request sipp received; `in_dialog` when that
// request's To has our tag already (a re-INVITE).
std::string Reply(const std::string& status, const std::string& extra = "",
                  const std::string& body = "", bool in_dialog = false) {
  // Names in square brackets are filled in by sipp when it sends. [last_To:] copies the whole
  // header line, so a tag is appended to it for a first answer, while an in-dialog request already
  // carries one and would end up with two. The extra headers and the body must each end in a
  // newline, since the next text follows directly. Reply("486 Busy Here") thus gives the status
  // line, the copied headers, a tagged To, a Contact and a zero Content-Length.
  std::string text =
      "  <send><![CDATA[\nSIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
      (in_dialog ? "" : ";tag=[pid]SIPpTag01[call_number]") +
      "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:[local_ip]:[local_port]>\n" + extra;
  if (!body.empty())
    text += "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body;
  else
    text += "Content-Length: 0\n\n";
  return text + "  ]]></send>\n";
}

// One PCMU audio stream and no T.38. The caller scenarios send the same text as their offer, so a
// change here affects both directions.
constexpr const char* kAudioAnswer =
    "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
    "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";

// sipp works through the steps in order and fails the call on a message the scenario does not
// expect. Its exit status, read by WaitSipp, is therefore the check on what our side sent, apart
// from the checks on the line itself.
std::string Scenario(const std::string& name, const std::string& steps) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" +
         steps + "</scenario>\n";
}

// One odd far end with the fault and the exact text that the line must report for it. The name
// goes into the test's trace, so a failure tells which case it belongs to.
struct Case {
  const char* name;
  std::string scenario;
  lines::LineFault fault;
  std::string text;
};

// The busy case must stay first: the test with a hundred calls takes its scenario from the front
// of this list.
std::vector<Case> Cases() {
  // In the ringing case the INVITE's CSeq number is saved, because the 487 answers the INVITE
  // while the last request received by then is the CANCEL. The nonce case rejects the first INVITE
  // and also the one that answers the challenge, after which no third may come. In the last case
  // sipp takes the call, refuses the switch to T.38 with 488, waits 500 ms and sends its own BYE.
  // As the called side it then swaps From and To and addresses the saved Contact.
  return {
      {"busy",
       Scenario("busy", "  <recv request=\"INVITE\"/>\n" + Reply("486 Busy Here") +
                            "  <recv request=\"ACK\"/>\n"),
       lines::LineFault::kBusy, "the line is busy (486 Busy Here)"},
      {"never answers",
       Scenario("ringing",
                "  <recv request=\"INVITE\">\n    <action><ereg regexp=\"[0-9]+\" "
                "search_in=\"hdr\" header=\"CSeq:\" assign_to=\"cseq\"/></action>\n  </recv>\n" +
                    Reply("180 Ringing") + "  <recv request=\"CANCEL\"/>\n" + Reply("200 OK") +
                    "  <send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
                    "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: [$cseq] "
                    "INVITE\nContent-Length: 0\n\n  ]]></send>\n  <recv request=\"ACK\"/>\n"),
       lines::LineFault::kNoAnswer, "no answer (no answer within 5 seconds)"},
      {"wrong nonce twice",
       Scenario("challenge",
                "  <recv request=\"INVITE\"/>\n" +
                    Reply("401 Unauthorized",
                          "WWW-Authenticate: Digest realm=\"test\", nonce=\"first\"\n") +
                    "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                    Reply("401 Unauthorized",
                          "WWW-Authenticate: Digest realm=\"test\", nonce=\"second\"\n") +
                    "  <recv request=\"ACK\"/>\n"),
       lines::LineFault::kRefused,
       "the call was refused (the provider refused our credentials (401 Unauthorized))"},
      {"488 to the T.38 re-INVITE, then BYE",
       Scenario("refuse-t38",
                "  <recv request=\"INVITE\">\n    <action><ereg regexp=\"sip:[^>]*\" "
                "search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/></action>\n"
                "  </recv>\n" +
                    Reply("200 OK", "", kAudioAnswer) +
                    "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                    Reply("488 Not Acceptable Here", "", "", true) +
                    "  <recv request=\"ACK\"/>\n  <pause milliseconds=\"500\"/>\n"
                    "  <send><![CDATA[\nBYE [$contact] SIP/2.0\n"
                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: <sip:5551234@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
                    "To: <sip:fax@127.0.0.1>[peer_tag_param]\n[last_Call-ID:]\nCSeq: 2 BYE\n"
                    "Max-Forwards: 70\nContent-Length: 0\n\n  ]]></send>\n"
                    "  <recv response=\"200\"/>\n"),
       lines::LineFault::kLost, "the far end hung up"},
  };
}

class SipSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without sipp the tests are skipped, not failed. A skip in SetUp keeps the test body from
    // running.
    if (access(kSipp, X_OK) != 0)
      GTEST_SKIP() << "needs sipp: install the Debian package sip-tester";
  }

  // Starts sipp as the far end on a free port; returns its pid.
  // `target`: where sipp sends when it is the caller.
  pid_t StartSipp(const std::string& scenario, uint16_t port, int calls = 1,
                  const std::string& target = "", const std::vector<std::string>& more = {}) {
    // Each start overwrites the same scenario file, so a test that starts sipp repeatedly lets one
    // run finish before the next.
    std::string file = dir_ / "scenario.xml";
    std::ofstream(file) << scenario;
    // -m makes sipp exit after that number of calls, which is what lets WaitSipp see an end. The
    // 120 s timeout bounds a run that gets stuck. -i and -mi keep signalling and media on the
    // loopback address.
    std::vector<std::string> args = {kSipp,
                                     "-sf",
                                     file,
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-mi",
                                     "127.0.0.1",
                                     "-m",
                                     std::to_string(calls),
                                     "-nostdin",
                                     "-timeout",
                                     "120s",
                                     "-trace_err"};
    // The target goes right after the program name, ahead of the options. Without one sipp has
    // nobody to call and just waits for requests, as the far end that is called.
    if (!target.empty())
      args.insert(args.begin() + 1, target);
    args.insert(args.end(), more.begin(), more.end());
    // The pointers are collected after the last insert: an insert can move the strings of args,
    // and pointers taken earlier would then dangle.
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = dir_ / "sipp.log";
    // sipp gets an empty standard input, so it cannot read from the terminal the tests run in.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
    // sipp writes the error file of -trace_err into its working directory, so it is started in the
    // temporary one and leaves nothing behind in the caller's.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, kSipp, &actions, nullptr, argv.data(), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Gives sipp time to bind its port before a test sends to it. When sipp is the caller, its
    // INVITE may already be on the way when this returns.
    std::this_thread::sleep_for(300ms);
    // The result is -1 when the start failed. Callers check that it is positive before they go on,
    // because waitpid and kill give a pid of -1 a meaning of its own.
    return pid;
  }

  // sipp's exit status: 0 when its scenario ran to the end.
  int WaitSipp(pid_t pid) {
    // Polls up to 300 times, 100 ms apart, so sipp has about 30 seconds to finish. A run killed by
    // a signal counts as 128. One that outlasts the wait is terminated and reaped and gives -1.
    // Callers compare with 0, so each of these fails the test.
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return -1;
  }

  // Pumps a call whose far end does not refresh its 90 s session: it must
  // end as expired, before the session runs out and not at once.
  void ExpectExpiredAfterAWhile(SipLine& line) {
    // 150 seconds leaves room beyond the 90 s session, so a call that fails to expire shows up as
    // a wrong duration instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 150s;
    // The default time point stands for a line not yet seen connected.
    std::chrono::steady_clock::time_point connected{};
    while (line.state() != lines::LinkState::kEnded &&
           std::chrono::steady_clock::now() < deadline) {
      line.Pump(50);
      // Takes the time at the first sight of the connected state and then keeps it, so the
      // duration excludes setting up the call.
      if (connected == std::chrono::steady_clock::time_point{} &&
          line.state() == lines::LinkState::kConnected)
        connected = std::chrono::steady_clock::now();
    }
    // The cast drops fractions, so 89.9 seconds count as 89. The range accepted below is thus 45
    // to 89 whole seconds: from half the session up to just before its end.
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - connected)
                            .count();
    EXPECT_EQ(line.failure().fault, lines::LineFault::kLost);
    EXPECT_EQ(line.failure().text,
              "the SIP session expired: the far end did not refresh it within 90 seconds");
    EXPECT_GE(lasted, 45);
    EXPECT_LT(lasted, 90);
  }

  // Linux lists one entry per thread of the process in this directory.
  size_t Threads() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
      ++count;
    return count;
  }

  // The count includes the descriptor with which the directory itself is being read. That one is
  // present in each count, so comparing two results is exact although a single one is too high.
  size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++count;
    return count;
  }

  test::TempDir dir_;
};

TEST_F(SipSipp, OddFarEndsEndWithTheRightTextAndLeaveNothingOpen) {
  MediaLoop loop(std::chrono::milliseconds(20));
  // sofia-sip opens a few descriptors of its own once, with its first agent.
  {
    // This agent is destroyed at the end of the block, before the first count, so what it leaves
    // open is already part of the baseline.
    SipAccount any_port;
    any_port.local_port = 0;
    SipAgent warm_up(any_port, loop);
  }
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    uint16_t port = UdpSocket::Bind("127.0.0.1", 0).port();
    // Counted before this case's agent exists, and compared after the block below has destroyed
    // the line and the agent.
    size_t descriptors = OpenDescriptors();
    {
      SipAccount account;
      account.local_port = 0;
      // sipp stands at the registrar's address. The scenarios expect an INVITE as the first
      // message, so a REGISTER from this account would fail them.
      account.registrar_host = "127.0.0.1";
      account.registrar_port = port;
      account.user = "fax";
      account.password = "secret";
      // Sets when the ringing case gives up, and its expected text names these 5 seconds.
      account.ring_seconds = 5;
      auto agent = std::make_shared<SipAgent>(account, loop);
      // sipp must be running before Dial, as the scenario starts by waiting for the INVITE.
      pid_t sipp = StartSipp(c.scenario, port);
      ASSERT_GT(sipp, 0);
      SipLine line(agent, "SIP", false);
      ASSERT_NE(line.Dial("5551234"), nullptr);
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (line.state() != lines::LinkState::kEnded &&
             std::chrono::steady_clock::now() < deadline)
        line.Pump(50);
      // A line that is still open after 30 seconds also falls through to here and fails on its
      // fault and text.
      EXPECT_EQ(line.failure().fault, c.fault);
      EXPECT_EQ(line.failure().text, c.text);
      // Also holds for the case with the refused re-INVITE: after the 488 the call must still
      // count as an audio call.
      EXPECT_FALSE(line.t38());
      line.HangUp();
      EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
      // Calls and streams may be taken down a little after HangUp returns, so this polls for up to
      // 5 seconds (100 times 50 ms) before the counts are checked.
      for (int i = 0; i < 100 && (agent->live_calls() > 0 || loop.stream_count() > 0); ++i)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(agent->live_calls(), 0u);
      EXPECT_EQ(loop.stream_count(), 0u);
    }
    // The agent gone, its sockets and the call's are closed.
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// sipp checks that our INVITE asks for a session timer, then refreshes the
// session itself by re-INVITE (which must get 200 with the timer in it, and
// the call must go on) and hangs up later.
TEST_F(SipSipp, OurInviteAsksForASessionTimerAndARefreshFromTheFarEndKeepsTheCall) {
  // These headers belong to requests that sipp sends inside the call we placed. From carries the
  // tag that Reply put into the 200, and To carries ours; with other tags our side could not match
  // the request to the call.
  const std::string dialog =
      "From: <sip:5551234@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
      "To: <sip:fax@127.0.0.1>[peer_tag_param]\n[last_Call-ID:]\n";
  // Each ereg with check_it fails the call when its header does not match, so a missing timer
  // shows in sipp's exit status. The refresher is named by its role in the transaction: in the
  // answer to our INVITE uac means us, in sipp's re-INVITE it means sipp. The re-INVITE and its
  // ACK share CSeq 2, and the BYE takes 3. The 1500 ms pause before the BYE leaves time for a call
  // wrongly dropped by the refresh to show itself.
  const std::string scenario = Scenario(
      "session-timer",
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" "
      "assign_to=\"contact\"/>\n"
      "      <ereg regexp=\"^ *1800;refresher=uac\" search_in=\"hdr\" header=\"Session-Expires:\" "
      "check_it=\"true\" assign_to=\"expires\"/>\n"
      "      <ereg regexp=\"^ *90\" search_in=\"hdr\" header=\"Min-SE:\" check_it=\"true\" "
      "assign_to=\"min_se\"/>\n"
      "      <ereg regexp=\"timer\" search_in=\"hdr\" header=\"Supported:\" check_it=\"true\" "
      "assign_to=\"supported\"/>\n    </action>\n  </recv>\n" +
          Reply("200 OK", "Session-Expires: 1800;refresher=uac\nRequire: timer\n", kAudioAnswer) +
          "  <recv request=\"ACK\"/>\n  <pause milliseconds=\"500\"/>\n"
          "  <send retrans=\"500\"><![CDATA[\nINVITE [$contact] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          dialog +
          "CSeq: 2 INVITE\nContact: <sip:[local_ip]:[local_port]>\nMax-Forwards: 70\n"
          "Supported: timer\nSession-Expires: 1800;refresher=uac\n"
          "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
          kAudioAnswer +
          "  ]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n"
          "  <recv response=\"200\">\n    <action><ereg regexp=\"1800\" search_in=\"hdr\" "
          "header=\"Session-Expires:\" check_it=\"true\" assign_to=\"refreshed\"/></action>\n"
          "  </recv>\n"
          "  <send><![CDATA[\nACK [$contact] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          dialog +
          "CSeq: 2 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n  ]]></send>\n"
          "  <pause milliseconds=\"1500\"/>\n"
          "  <send><![CDATA[\nBYE [$contact] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          dialog +
          "CSeq: 3 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n  ]]></send>\n"
          "  <recv response=\"200\"/>\n"
          // Checked only: sipp refuses variables it never reads otherwise.
          "  <Reference variables=\"expires,min_se,supported,refreshed\"/>\n");
  MediaLoop loop(std::chrono::milliseconds(20));
  uint16_t port = UdpSocket::Bind("127.0.0.1", 0).port();
  SipAccount account;
  account.local_port = 0;
  account.registrar_host = "127.0.0.1";
  account.registrar_port = port;
  account.user = "fax";
  account.t38 = false;  // no re-INVITE of ours in the way
  auto agent = std::make_shared<SipAgent>(account, loop);
  pid_t sipp = StartSipp(scenario, port);
  ASSERT_GT(sipp, 0);
  SipLine line(agent, "SIP", false);
  ASSERT_NE(line.Dial("5551234"), nullptr);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.state() != lines::LinkState::kEnded && std::chrono::steady_clock::now() < deadline)
    line.Pump(50);
  // Ended by the far end's BYE after the refresh, not by us.
  EXPECT_EQ(line.failure().text, "the far end hung up");
  line.HangUp();
  // This status also covers the header checks of the scenario: the timer in our INVITE and the
  // 1800 in our answer to the refresh.
  EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
}

// The far end's fax terminal, run by the test: spandsp's audio fax engine
// over RTP where sipp's answer points our media.
struct FarTerminal {
  std::atomic<int> pages{0};        // pages it has taken whole
  std::atomic<int> next_frames{0};  // ECM image frames of the page after them
  // spandsp takes plain function pointers, so the handlers are static and find their object
  // through user_data. Returning T30_ERR_OK lets the fax go on.
  static int PhaseD(t30_state_t* t30, void* user_data, int) {
    auto* far = static_cast<FarTerminal*>(user_data);
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    // The engine's statistics already hold a running total, so the value is assigned and not
    // added.
    far->pages = stats.pages_rx;
    far->next_frames = 0;
    return T30_ERR_OK;
  }
  // The frame type is the third byte, after the address and control bytes, hence the length check.
  // The mask drops its lowest bit before the comparison. The counter goes up with each such frame
  // that arrives, so a frame sent again counts again.
  static void Frame(t30_state_t*, void* user_data, int incoming, const uint8_t* msg, int len) {
    // FCD: a frame of a page's image data under ECM.
    if (incoming && len > 2 && (msg[2] & 0xFE) == T4_FCD)
      ++static_cast<FarTerminal*>(user_data)->next_frames;
  }
};

// sipp answers our call with a description that sends the audio to a fax
// terminal of the test, and hangs up (BYE) once that terminal has the first
// page and has begun the second: the send fails, says why and how many
// pages the far end confirmed, and leaves nothing open.
TEST_F(SipSipp, AFarEndThatHangsUpInThePageSentFailsWithThePagesConfirmed) {
  MediaLoop loop(std::chrono::milliseconds(20));
  {
    SipAccount any_port;
    any_port.local_port = 0;
    SipAgent warm_up(any_port, loop);
  }
  // Both counts come before the far end's socket, the agent and the helper thread exist. They can
  // match at the end only if each of these is gone again.
  const size_t descriptors = OpenDescriptors(), threads = Threads();
  UdpSocket far_socket = UdpSocket::Bind("127.0.0.1", 0);
  const std::string far_port = std::to_string(far_socket.port());
  // The last request sipp receives before its BYE is the test's INFO, whose From and To have
  // nothing to do with the call. The [last_...] keywords would copy from it, so our tag is saved
  // from the INVITE and written out here instead.
  const std::string dialog =
      "From: <sip:5551234@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
      "To: <sip:fax@127.0.0.1>;tag=[$from_tag]\nCall-ID: [call_id]\n";
  // The INFO is the test's own signal that the page is under way; sipp
  // takes it by its Call-ID.
  const std::string scenario = Scenario(
      "bye-in-page",
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" "
      "assign_to=\"contact\"/>\n"
      "      <ereg regexp=\"tag=([^;> ]*)\" search_in=\"hdr\" header=\"From:\" "
      "assign_to=\"from_param,from_tag\"/>\n"
      "      <ereg regexp=\"m=audio ([0-9]+)\" search_in=\"body\" check_it=\"true\" "
      "assign_to=\"media,media_port\"/>\n"
      "      <log message=\"media [$media_port] call [call_id]\"/>\n    </action>\n  </recv>\n" +
          Reply("200 OK", "",
                "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                "m=audio " +
                    far_port + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n") +
          "  <recv request=\"ACK\"/>\n  <recv request=\"INFO\" timeout=\"120000\"/>\n"
          "  <send><![CDATA[\nBYE [$contact] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          dialog +
          "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n  ]]></send>\n"
          "  <recv response=\"200\"/>\n"
          "  <Reference variables=\"media,from_param\"/>\n");
  // Three pages, so that the call breaks with one page confirmed, one begun and one not started.
  std::vector<test::Page> pages = {test::PatternPage(1728, 1100, 0),
                                   test::PatternPage(1728, 1100, 1),
                                   test::PatternPage(1728, 1100, 2)};
  const std::string tx = dir_ / "out.tif", rx = dir_ / "in.tif";
  test::WritePages(tx, pages, 204, 98);
  uint16_t port = UdpSocket::Bind("127.0.0.1", 0).port();
  {
    SipAccount account;
    account.local_port = 0;
    account.registrar_host = "127.0.0.1";
    account.registrar_port = port;
    account.user = "fax";
    account.t38 = false;  // the far end's terminal is an audio one
    auto agent = std::make_shared<SipAgent>(account, loop);
    // The log action's output goes to a file of its own, with a path the helper thread knows.
    pid_t sipp = StartSipp(scenario, port, 1, "",
                           {"-trace_logs", "-log_file", std::string(dir_ / "sipp-trace.log")});
    ASSERT_GT(sipp, 0);
    SipLine line(agent, "SIP", false);
    FarTerminal far;
    // A failed ASSERT in the helper thread returns from its lambda alone. The flag then stays
    // false, and the check after the join reports it.
    std::atomic<bool> hung_up{false};
    // Not atomic: the helper thread writes it, and the test reads it after the join.
    int frames_at_bye = 0;
    std::shared_ptr<G711Stream> terminal;
    // Once sipp has our INVITE: where our audio is and the call's ID; then
    // the terminal answers, and the test tells sipp to hang up once the
    // second page is under way.
    std::thread far_end([&] {
      std::smatch found;
      std::string call_id;
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        // The file is read again in full every 20 ms, and it may not exist or may still be empty
        // on the first rounds.
        std::string log = test::ReadFile(dir_ / "sipp-trace.log");
        static const std::regex kLine("media ([0-9]+) call ([^\\s]+)");
        if (std::regex_search(log, found, kLine)) {
          // The match refers to the characters of log, which is gone at the end of this round. The
          // Call-ID is therefore copied, and the port is turned into a number right here.
          call_id = found[2];
          // The terminal must take over this very socket: its port is already in the answer that
          // sipp sends.
          terminal = std::make_shared<G711Stream>(
              std::move(far_socket),
              *Ipv4Address("127.0.0.1", static_cast<uint16_t>(std::stoi(found[1]))), false,
              G711StreamSettings{});
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(terminal) << "sipp never logged our INVITE";
      // The engine is set up completely before loop.Add hands its stream to the media loop.
      t30_state_t* t30 = terminal->t30();
      t30_set_tx_ident(t30, "FAR END");
      t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
      // Without ECM the pages would not come as FCD frames, and Frame would have nothing to count.
      t30_set_ecm_capability(t30, 1);
      t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                              T30_SUPPORT_T4_2D_COMPRESSION |
                                              T30_SUPPORT_T6_COMPRESSION);
      t30_set_rx_file(t30, rx.c_str(), -1);
      t30_set_phase_d_handler(t30, FarTerminal::PhaseD, &far);
      t30_set_real_time_frame_handler(t30, FarTerminal::Frame, &far);
      loop.Add(terminal);
      // On a timeout the thread goes on and has sipp hang up anyway, so the call still ends and
      // the checks on pages and frames report what was missing.
      deadline = std::chrono::steady_clock::now() + 90s;
      while (!(far.pages >= 1 && far.next_frames >= 10) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      // The far end hangs up: its terminal stops, sipp sends the BYE.
      loop.Remove(terminal.get());
      frames_at_bye = far.next_frames;
      UdpSocket us = UdpSocket::Bind("127.0.0.1", 0);
      // Apart from the Call-ID, the names and tags here are made up for this one message, which
      // comes from a socket outside the call.
      std::string info = "INFO sip:127.0.0.1:" + std::to_string(port) +
                         " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(us.port()) +
                         ";branch=z9hG4bKpage\r\nFrom: <sip:test@127.0.0.1>;tag=test\r\n"
                         "To: <sip:far@127.0.0.1>\r\nCall-ID: " +
                         call_id + "\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n";
      us.Send(reinterpret_cast<const uint8_t*>(info.data()), info.size(),
              *Ipv4Address("127.0.0.1", port));
      hung_up = true;
    });
    // SendOnLine places the call, sends the file and returns when the call is over, so dialling
    // and pumping are not done here.
    lines::SendRequest request;
    request.number = "5551234";
    request.tx_file = tx;
    request.station_id = "SENDER";
    lines::SendReport sent = lines::SendOnLine(line, request);
    // Joined before the results are read, since the helper thread writes frames_at_bye and uses
    // far.
    far_end.join();
    EXPECT_TRUE(hung_up);
    // The far end had the first page and had begun the second.
    EXPECT_EQ(far.pages, 1);
    EXPECT_GE(frames_at_bye, 10);
    EXPECT_FALSE(sent.outcome.success);
    // Counts what the far end confirmed: the second page was under way and must not be included.
    EXPECT_EQ(sent.outcome.pages_sent, 1);
    EXPECT_EQ(sent.outcome.status,
              "Failed: the far end hung up; the far end confirmed 1 of 3 page(s)");
    EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
    // The test's own reference would keep the terminal, and with it the socket it was given, open
    // past the descriptor count below.
    terminal.reset();
    for (int i = 0; i < 100 && (agent->live_calls() > 0 || loop.stream_count() > 0); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent->live_calls(), 0u);
    EXPECT_EQ(loop.stream_count(), 0u);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // The agent and the helper thread are gone by now, so a difference would be a thread that
  // outlived its call.
  EXPECT_EQ(Threads(), threads);
}

// sipp answers with a short session timer that it says it will refresh
// (RFC 4028: the refresher named in the 200 does it), then never does: we
// must not refresh in its place, and the call ends before the session runs
// out with a text that says so.
TEST_F(SipSipp, AFarEndThatStopsRefreshingItsSessionEndsTheCallAsExpired) {
  // sipp answers our INVITE, so uas names sipp as the refresher. The BYE from our side must give
  // cause=408 in its Reason header, and the wait for it, 120 seconds, is longer than the session.
  // That BYE already carries sipp's tag in To, so it is answered with in_dialog set.
  const std::string scenario = Scenario(
      "session-expires",
      "  <recv request=\"INVITE\"/>\n" +
          Reply("200 OK", "Session-Expires: 90;refresher=uas\nRequire: timer\nSupported: timer\n",
                kAudioAnswer) +
          "  <recv request=\"ACK\"/>\n"
          // A refresh of ours here would be an unexpected message.
          "  <recv request=\"BYE\" timeout=\"120000\">\n    <action><ereg "
          "regexp=\"cause=408\" search_in=\"hdr\" header=\"Reason:\" "
          "check_it=\"true\" assign_to=\"reason\"/></action>\n  </recv>\n" +
          Reply("200 OK", "", "", true) + "  <Reference variables=\"reason\"/>\n");
  MediaLoop loop(std::chrono::milliseconds(20));
  uint16_t port = UdpSocket::Bind("127.0.0.1", 0).port();
  SipAccount account;
  account.local_port = 0;
  account.registrar_host = "127.0.0.1";
  account.registrar_port = port;
  account.user = "fax";
  account.t38 = false;  // a re-INVITE to T.38 would refresh the session
  auto agent = std::make_shared<SipAgent>(account, loop);
  // sipp's message log is kept so that a failure below can show the whole exchange.
  pid_t sipp = StartSipp(scenario, port, 1, "",
                         {"-trace_msg", "-message_file", std::string(dir_ / "messages.log")});
  ASSERT_GT(sipp, 0);
  SipLine line(agent, "SIP", false);
  ASSERT_NE(line.Dial("5551234"), nullptr);
  ExpectExpiredAfterAWhile(line);
  line.HangUp();
  EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log")
                               << test::ReadFile(dir_ / "messages.log");
}

// The same on a call in: sipp calls, makes itself (the caller) the
// refresher, and never refreshes.
TEST_F(SipSipp, ACallerThatStopsRefreshingItsSessionEndsTheCallAsExpired) {
  MediaLoop loop(std::chrono::milliseconds(20));
  SipAccount account;
  account.local_port = 0;
  // No registrar is involved here: the caller is known by its address, which is listed as a peer.
  account.peers = {"127.0.0.1"};
  account.t38 = false;  // a re-INVITE to T.38 would refresh the session
  auto agent = std::make_shared<SipAgent>(account, loop);
  // sipp places this call, so its own name and tag stand in From, in the INVITE as well as in the
  // ACK.
  const std::string from =
      "From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n";
  // Here uac names the caller, so it is again the far end that promises to refresh. Our 200 must
  // repeat "90;refresher=uac". With rrs sipp records the route and contact of that 200, which
  // [next_url] needs for the ACK, and [last_To:] brings in the tag our side added. After the ACK
  // the scenario sends nothing until our BYE arrives.
  const std::string scenario = Scenario(
      "caller-session-expires",
      "  <send retrans=\"500\"><![CDATA[\nINVITE sip:5551234@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          from +
          "To: <sip:5551234@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\n"
          "CSeq: 1 INVITE\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
          "Supported: timer\nSession-Expires: 90;refresher=uac\nMin-SE: 90\n"
          "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
          kAudioAnswer +
          "  ]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n"
          "  <recv response=\"180\"/>\n"
          "  <recv response=\"200\" rrs=\"true\">\n    <action><ereg regexp=\"90;refresher=uac\" "
          "search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
          "assign_to=\"expires\"/></action>\n  </recv>\n"
          "  <send><![CDATA[\nACK [next_url] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          from +
          "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
          "Content-Length: 0\n\n  ]]></send>\n"
          "  <recv request=\"BYE\" timeout=\"120000\">\n    <action><ereg "
          "regexp=\"cause=408\" search_in=\"hdr\" header=\"Reason:\" check_it=\"true\" "
          "assign_to=\"reason\"/></action>\n  </recv>\n" +
          Reply("200 OK", "", "", true) + "  <Reference variables=\"expires,reason\"/>\n");
  uint16_t sipp_port = UdpSocket::Bind("127.0.0.1", 0).port();
  // The agent is created first because sipp needs its port as the target and starts calling right
  // away.
  pid_t sipp =
      StartSipp(scenario, sipp_port, 1, "127.0.0.1:" + std::to_string(agent->local_port()));
  ASSERT_GT(sipp, 0);
  SipLine line(agent, "SIP", true);
  // The call has to be there before Answer, which otherwise would have nothing to take.
  ASSERT_TRUE(line.WaitForCall(5000));
  ASSERT_NE(line.Answer(), nullptr);
  ExpectExpiredAfterAWhile(line);
  line.HangUp();
  EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
}

TEST_F(SipSipp, ACallerThatNeverAcknowledgesOurAnswerIsNamedSo) {
  MediaLoop loop(std::chrono::milliseconds(20));
  SipAccount account;
  account.local_port = 0;
  account.peers = {"127.0.0.1"};
  auto agent = std::make_shared<SipAgent>(account, loop);
  // After the 200 the scenario goes straight to waiting for a BYE, so no ACK is ever sent. Our
  // side has to give up by itself and close the call with that BYE, within the 60 seconds allowed
  // here.
  const std::string scenario = Scenario(
      "caller-without-ack",
      "  <send retrans=\"500\"><![CDATA[\nINVITE sip:5551234@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
      "To: <sip:5551234@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\n"
      "CSeq: 1 INVITE\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
          std::string(kAudioAnswer) +
          "  ]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n"
          "  <recv response=\"180\"/>\n"
          // The 200 and its retransmissions go unacknowledged.
          "  <recv response=\"200\"/>\n"
          "  <recv request=\"BYE\" timeout=\"60000\"/>\n" +
          Reply("200 OK", "", "", true));
  uint16_t sipp_port = UdpSocket::Bind("127.0.0.1", 0).port();
  pid_t sipp =
      StartSipp(scenario, sipp_port, 1, "127.0.0.1:" + std::to_string(agent->local_port()));
  ASSERT_GT(sipp, 0);
  SipLine line(agent, "SIP", true);
  ASSERT_TRUE(line.WaitForCall(5000));
  ASSERT_NE(line.Answer(), nullptr);
  // Must outlast the time our side keeps waiting for the ACK; a shorter limit would leave the loop
  // before the line has its failure text.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (line.state() != lines::LinkState::kEnded && std::chrono::steady_clock::now() < deadline)
    line.Pump(50);
  EXPECT_EQ(line.failure().text, "the caller never confirmed our answer (no ACK came)");
  line.HangUp();
  EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
}

TEST_F(SipSipp, AHundredRefusedCallsLeaveNoSocketCallOrStreamOpen) {
  // Used for sipp's -m as well as for the loop. The two must agree, because sipp exits by itself
  // only after that many calls.
  constexpr int kCalls = 100;
  MediaLoop loop(std::chrono::milliseconds(20));
  uint16_t port = UdpSocket::Bind("127.0.0.1", 0).port();
  SipAccount account;
  account.local_port = 0;
  account.registrar_host = "127.0.0.1";
  account.registrar_port = port;
  account.user = "fax";
  auto agent = std::make_shared<SipAgent>(account, loop);
  pid_t sipp = StartSipp(Cases().front().scenario, port, kCalls);  // 486 to each
  ASSERT_GT(sipp, 0);
  // One line places the whole series, so this also checks that a line can dial again after a
  // refused call.
  SipLine line(agent, "SIP", false);
  // The first call opens what sofia-sip keeps for every later one.
  size_t descriptors = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_NE(line.Dial("5551234"), nullptr);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.state() != lines::LinkState::kEnded && std::chrono::steady_clock::now() < deadline)
      line.Pump(20);
    // Fatal, so a series that goes wrong stops at the first bad call instead of waiting up to 10
    // seconds for each one left.
    ASSERT_EQ(line.failure().fault, lines::LineFault::kBusy) << "call " << i + 1;
    line.HangUp();
    if (i == 0) {
      // The baseline waits until the first call is gone. Counted earlier it could include
      // descriptors of a call still closing, and a real leak later on could hide behind them.
      for (int n = 0; n < 100 && agent->live_calls() > 0; ++n)
        std::this_thread::sleep_for(20ms);
      descriptors = OpenDescriptors();
    }
  }
  EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
  // Covers the last call, which no later Dial follows: up to 5 seconds for it and its stream to
  // go.
  for (int n = 0; n < 100 && (agent->live_calls() > 0 || loop.stream_count() > 0); ++n)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent->live_calls(), 0u);
  EXPECT_EQ(loop.stream_count(), 0u);
  // Each call's media socket is closed with its line's next call.
  EXPECT_LE(OpenDescriptors(), descriptors);
}

TEST_F(SipSipp, ACallerThatCancelsWhileItRingsLeavesNoCallToAnswer) {
  MediaLoop loop(std::chrono::milliseconds(20));
  SipAccount account;
  account.local_port = 0;
  account.peers = {"127.0.0.1"};
  auto agent = std::make_shared<SipAgent>(account, loop);
  // Has no rtpmap line: payload type 0 is PCMU by its fixed assignment in RTP/AVP.
  const std::string invite_body =
      "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
      "m=audio 6000 RTP/AVP 0\n";
  // Shared by the INVITE and its CANCEL, which must agree in From, To and Call-ID. To has no tag,
  // since the INVITE had none either.
  const std::string headers =
      "From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
      "To: <sip:5551234@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\n";
  // [branch-N] takes the branch from the message N steps back, with receive steps counted too.
  // Numbered from 0, the INVITE is step 0, the 100 and 180 are steps 1 and 2, and the CANCEL is
  // step 3, so branch-3 is the INVITE's. The 200 and 487 follow as 4 and 5, so the ACK at step 6
  // uses branch-6. A step added or removed in between shifts these numbers. The ACK takes To from
  // the 487, which carries our tag.
  const std::string scenario = Scenario(
      "cancel",
      "  <send retrans=\"500\"><![CDATA[\nINVITE sip:5551234@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
          headers +
          "CSeq: 1 INVITE\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
          "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
          invite_body +
          "  ]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n"
          "  <recv response=\"180\"/>\n"
          "  <send><![CDATA[\nCANCEL sip:5551234@[remote_ip]:[remote_port] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-3]\n" +
          headers +
          "CSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n  ]]></send>\n"
          "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n"
          "  <send><![CDATA[\nACK sip:5551234@[remote_ip]:[remote_port] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-6]\n"
          "From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
          "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
          "Content-Length: 0\n\n  ]]></send>\n");
  uint16_t sipp_port = UdpSocket::Bind("127.0.0.1", 0).port();
  pid_t sipp =
      StartSipp(scenario, sipp_port, 1, "127.0.0.1:" + std::to_string(agent->local_port()));
  ASSERT_GT(sipp, 0);
  // sipp runs to its end before the line exists, so the INVITE is already cancelled when the line
  // looks for a call.
  EXPECT_EQ(WaitSipp(sipp), 0) << test::ReadFile(dir_ / "sipp.log");
  SipLine line(agent, "SIP", true);
  // 200 ms is enough here, as the call would have to be waiting already.
  EXPECT_FALSE(line.WaitForCall(200));
  // The call was never answered, but its record may take a moment to go, so up to 5 seconds are
  // allowed.
  for (int n = 0; n < 100 && agent->live_calls() > 0; ++n)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent->live_calls(), 0u);
  EXPECT_EQ(loop.stream_count(), 0u);
}

}  // namespace
}  // namespace telquin::fax::sip

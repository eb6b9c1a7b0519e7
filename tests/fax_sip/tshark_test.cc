// An independent decoder of what we send: tshark (Debian tshark) captures a
// T.38 fax between two of our streams on 127.0.0.1 and decodes the UDPTL
// packets and the T.30 frames inside them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "fax_streams.h"
#include "sip_line.h"
#include "test_env.h"
#include "tiff_fixture.h"

// POSIX leaves this declaration to the program; Spawn hands it on so that tshark inherits our
// environment.
extern char** environ;

namespace telquin::fax::sip {
namespace {

using namespace std::chrono_literals;

// An absolute path, because posix_spawn does not search PATH and access() needs a real file name.
constexpr const char* kTshark = "/usr/bin/tshark";

// Starts args[0] with stdin from /dev/null, stdout in `output` and stderr in `output`.err. Returns
// the pid, which the caller must pass to Wait, or -1 when nothing was started.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  // posix_spawn wants writable char pointers; argv points into this copy, which therefore has to
  // stay unchanged until the call is over.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified on failure, so -1 is put
  // back for the callers' checks.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child is gone and reaps it. A child ended by a signal gives 128, so it cannot
// pass for exit code 0.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Written by PhaseE and polled by the test while the loop drives the streams, hence atomics. The
// -1 stays if the fax never ends, and then the check against T30_ERR_OK fails.
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> completion{-1};
};

void PhaseE(t30_state_t*, void* user_data, int completion) {
  auto* ending = static_cast<Ending*>(user_data);
  // The code is stored before the flag, so whoever sees `ended` set also sees the final
  // completion.
  ending->completion = completion;
  ending->ended = true;
}

TEST(Tshark, DecodesOurUdptlAndTheT30FramesInside) {
  if (access(kTshark, X_OK) != 0)
    GTEST_SKIP() << "needs tshark: install the Debian package tshark";
  test::TempDir dir;
  // Port 0 lets the kernel pick free ports. Both are bound before tshark starts, because the
  // capture filter needs their numbers, and read before the sockets are moved into the streams.
  UdpSocket a = UdpSocket::Bind("127.0.0.1", 0), b = UdpSocket::Bind("127.0.0.1", 0);
  uint16_t a_port = a.port(), b_port = b.port();
  std::string capture = dir / "call.pcap";
  std::string filter =
      "udp port " + std::to_string(a_port) + " or udp port " + std::to_string(b_port);
  pid_t tshark = Spawn({kTshark, "-i", "lo", "-f", filter, "-w", capture}, dir / "capture.out");
  ASSERT_GT(tshark, 0);
  // Capturing once its file has its header.
  for (int i = 0; i < 100 && access(capture.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  // Still no file after some ten seconds means capturing is not possible here, so the test is
  // skipped. tshark is reaped first, so that its error output is complete when read.
  if (access(capture.c_str(), F_OK) != 0) {
    kill(tshark, SIGTERM);
    Wait(tshark);
    GTEST_SKIP() << "tshark cannot capture on lo here: " << test::ReadFile(dir / "capture.out.err");
  }

  test::WritePages(dir / "out.tif", {test::PatternPage(1728, 600, 9)}, 204, 98);
  std::string tx = dir / "out.tif", rx = dir / "in.tif";
  // Declared outside the block below: the T.30 states keep raw pointers to both, so they must
  // outlive the streams.
  Ending sent, received;
  {
    MediaLoop loop(2ms);
    auto sender = std::make_shared<T38Stream>(std::move(a), *Ipv4Address("127.0.0.1", b_port), true,
                                              T38StreamSettings{});
    auto receiver = std::make_shared<T38Stream>(std::move(b), *Ipv4Address("127.0.0.1", a_port),
                                                false, T38StreamSettings{});
    // Capabilities and handlers are set on both ends before loop.Add, while nothing drives the
    // T.30 states yet.
    for (auto* ending : {&sent, &received}) {
      t30_state_t* t30 = ending == &sent ? sender->t30() : receiver->t30();
      t30_set_ecm_capability(t30, 1);
      t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                              T30_SUPPORT_T4_2D_COMPRESSION |
                                              T30_SUPPORT_T6_COMPRESSION);
      t30_set_phase_e_handler(t30, PhaseE, ending);
    }
    t30_set_tx_file(sender->t30(), tx.c_str(), -1, -1);
    t30_set_rx_file(receiver->t30(), rx.c_str(), -1);
    loop.Add(receiver);
    loop.Add(sender);
    // At most 600 x 50 ms = 30 s; it stops early only when both ends have reported.
    for (int i = 0; i < 600 && !(sent.ended && received.ended); ++i)
      std::this_thread::sleep_for(50ms);
    loop.Remove(sender.get());
    loop.Remove(receiver.get());
  }
  ASSERT_EQ(sent.completion, T30_ERR_OK);
  // Gives tshark time to pick up the last packets. Waiting for its exit after SIGTERM then ensures
  // that the capture is fully written before it is read back.
  std::this_thread::sleep_for(500ms);
  kill(tshark, SIGTERM);
  Wait(tshark);

  std::string decoded = dir / "decoded.txt";
  // The ports are arbitrary, so -d tells tshark to decode them as T.38. The order of the -e fields
  // is the column order the parser below relies on: source port, sequence number, control,
  // malformed, severity.
  pid_t reader =
      Spawn({kTshark, "-r", capture, "-d", "udp.port==" + std::to_string(a_port) + ",t38", "-d",
             "udp.port==" + std::to_string(b_port) + ",t38", "-T", "fields", "-e", "udp.srcport",
             "-e", "t38.seq_number", "-e", "t30.FacsimileControl", "-e", "_ws.malformed", "-e",
             "_ws.expert.severity"},
            decoded);
  ASSERT_EQ(Wait(reader), 0) << test::ReadFile(decoded + ".err");
  std::string text = test::ReadFile(decoded);
  int packets = 0, malformed = 0;
  std::set<int> controls;
  // The last packet of a burst goes out three times; Wireshark's reassembly
  // takes the copies for new fragments, a receiver drops them by number.
  std::set<std::string> seen;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty())
      continue;
    // The key is everything before the second tab, as "40000\t7" for port 40000 and packet 7. The
    // port belongs to it because each end numbers its own packets.
    const size_t port_end = line.find('\t', line.find('\t') + 1);
    if (!seen.insert(line.substr(0, port_end)).second)
      continue;
    // With the port gone, "7\t33\t\t" is left: the control value lies between the first two tabs,
    // the error columns after them.
    line.erase(0, line.find('\t') + 1);
    ++packets;
    auto tab = line.find('\t');
    auto tab2 = line.find('\t', tab + 1);
    std::string control = line.substr(tab + 1, tab2 - tab - 1);
    // tshark joins several values of one field with commas, as in "1,33". An empty column skips
    // the loop, so stoi is not called for packets without a control frame.
    for (size_t from = 0; from < control.size();) {
      size_t comma = control.find(',', from);
      controls.insert(std::stoi(control.substr(from, comma - from)));
      from = comma == std::string::npos ? control.size() : comma + 1;
    }
    // Both error columns are empty for a good packet, so anything but tabs after the control
    // column counts, expert notes included.
    if (line.find("malformed", tab2) != std::string::npos ||
        line.substr(tab2 + 1).find_first_not_of("\t") != std::string::npos)
      ++malformed;
  }
  // Without this floor an empty decode would pass the malformed check with 0 of 0 packets.
  EXPECT_GT(packets, 50) << text;
  EXPECT_EQ(malformed, 0) << text;
  // Wireshark's Facsimile Control values (the FCF as sent, first bit
  // first): DIS 1, CFR 33, MCF 49, DCS 65, DCN 95.
  for (int fcf : {1, 33, 49, 65, 95})
    EXPECT_TRUE(controls.count(fcf)) << fcf << "\n" << text;
}

// Captures on lo what passes `filter` while `work` runs; false (with the
// reason) when tshark cannot capture here.
bool Capture(const test::TempDir& dir, const std::string& filter, const std::string& capture,
             const std::function<void()>& work, std::string& why) {
  pid_t tshark = Spawn({kTshark, "-i", "lo", "-f", filter, "-w", capture}, dir / "capture.out");
  if (tshark <= 0) {
    why = "tshark did not start";
    return false;
  }
  for (int i = 0; i < 100 && access(capture.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  if (access(capture.c_str(), F_OK) != 0) {
    kill(tshark, SIGTERM);
    Wait(tshark);
    why = test::ReadFile(dir / "capture.out.err");
    return false;
  }
  // Runs on this thread while tshark captures; the pause after it lets the last packets reach the
  // file.
  work();
  std::this_thread::sleep_for(500ms);
  kill(tshark, SIGTERM);
  Wait(tshark);
  return true;
}

TEST(Tshark, DecodesTheSessionDescriptionsOfACallMovingToT38) {
  if (access(kTshark, X_OK) != 0)
    GTEST_SKIP() << "needs tshark: install the Debian package tshark";
  test::TempDir dir;
  MediaLoop loop(2ms);
  SipAccount answering;
  answering.local_port = 0;
  answering.peers = {"127.0.0.1"};
  // The callee is made first because its kernel-chosen port is the caller's registrar_port: calls
  // go straight to it.
  auto callee = std::make_shared<SipAgent>(answering, loop);
  SipAccount calling;
  calling.local_port = 0;
  calling.registrar_host = "127.0.0.1";
  calling.registrar_port = callee->local_port();
  calling.user = "fax";
  auto caller = std::make_shared<SipAgent>(calling, loop);
  const std::string a = std::to_string(caller->local_port());
  const std::string b = std::to_string(callee->local_port());
  std::string capture = dir / "sip.pcap", why;
  // The agents already exist, as the filter needs their ports, but the lines are made and dialled
  // inside `work`, so the first INVITE is captured too.
  bool captured = Capture(
      dir, "udp port " + a + " or udp port " + b, capture,
      [&] {
        SipLine sender(caller, "SIP 1", false), receiver(callee, "SIP 2", true);
        sender.Dial("5551234");
        // A failed ASSERT returns from the lambda only; Capture still stops and reaps tshark.
        ASSERT_TRUE(receiver.WaitForCall(5000));
        receiver.Answer();
        // Both lines pumped until the answerer's re-INVITE has moved the call.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // One thread serves both lines in turn, since each waits for messages from the other. The
        // deadline turns a switch that never comes into a failed check, not a hang.
        while (!(sender.t38() && receiver.t38()) && std::chrono::steady_clock::now() < deadline) {
          sender.Pump(10);
          receiver.Pump(10);
        }
        EXPECT_TRUE(sender.t38());
        sender.HangUp();
        receiver.HangUp();
      },
      why);
  if (!captured)
    GTEST_SKIP() << "tshark cannot capture on lo here: " << why;
  std::string decoded = dir / "sdp.txt";
  // -Y sdp keeps only messages with a session description, and -d is needed because the ports are
  // not the standard SIP one.
  pid_t reader = Spawn({kTshark, "-r", capture, "-d", "udp.port==" + a + ",sip", "-d",
                        "udp.port==" + b + ",sip", "-Y", "sdp", "-T", "fields", "-e", "sdp.media",
                        "-e", "sdp.media_attr", "-e", "_ws.malformed"},
                       decoded);
  ASSERT_EQ(Wait(reader), 0) << test::ReadFile(decoded + ".err");
  std::string text = test::ReadFile(decoded);
  // Audio comes from the description the call began with, image from the one that moved it to
  // T.38.
  EXPECT_NE(text.find("audio"), std::string::npos) << text;
  EXPECT_NE(text.find("image"), std::string::npos) << text;
  EXPECT_NE(text.find("udptl t38"), std::string::npos) << text;
  EXPECT_NE(text.find("T38FaxVersion:0"), std::string::npos) << text;
  EXPECT_NE(text.find("T38FaxUdpEC:t38UDPRedundancy"), std::string::npos) << text;
  // Without its first letter the word matches "Malformed" and "malformed" alike.
  EXPECT_EQ(text.find("alformed"), std::string::npos) << text;
}

}  // namespace
}  // namespace telquin::fax::sip

// Two SIP accounts through a real registrar: Kamailio (Debian kamailio),
// started here with its own configuration, on 127.0.0.1 only: a registrar
// with digest authentication for two users, which routes INVITEs to the
// registered contact.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// The macro is set before spandsp.h is included, because a header sees just the macros that exist
// at the point of inclusion.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sip_line.h"
#include "test_env.h"
#include "tiff_fixture.h"

extern char** environ;

namespace telquin::fax::sip {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKamailio = "/usr/sbin/kamailio";
constexpr const char* kModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

// Users 1001 and 1002 with passwords pw1001 and pw1002; every request but
// OPTIONS must authenticate.
std::string KamailioConfig(uint16_t port) {
  // Requests pass these routes in order. OPTIONS is answered before route(AUTH), so the readiness
  // probe needs no account. A first REGISTER or INVITE without credentials gets a challenge and
  // ends there; the repeat with a digest goes on to save() or lookup(). consume_credentials()
  // strips the digest before the INVITE is relayed. record_route() keeps the proxy in the path, so
  // that later requests of the dialog, which carry a To tag, come back here and leave through
  // loose_route().
  return std::string("#!KAMAILIO\n") + "debug=2\nlog_stderror=yes\nchildren=2\ndisable_tcp=yes\n" +
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\n" + "mpath=\"" + kModules + "\"\n" +
         R"cfg(loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
  if (has_totag()) {
    if (loose_route()) { t_relay(); exit; }
    if (is_method("ACK")) { if (t_check_trans()) t_relay(); exit; }
    sl_send_reply("404", "Not here"); exit;
  }
  t_check_trans();
  if (is_method("OPTIONS")) { sl_send_reply("200", "OK"); exit; }
  route(AUTH);
  if (is_method("REGISTER")) { if (!save("location")) sl_reply_error(); exit; }
  if (is_method("INVITE")) {
    record_route();
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    t_relay(); exit;
  }
  sl_send_reply("405", "Method Not Allowed");
}
route[AUTH] {
  if ($fU == "1001") { $var(pw) = "pw1001"; }
  else if ($fU == "1002") { $var(pw) = "pw1002"; }
  else { sl_send_reply("403", "Forbidden"); exit; }
  if (!pv_auth_check("$fd", "$var(pw)", "0", "1")) { auth_challenge("$fd", "0"); exit; }
  consume_credentials();
}
)cfg";
}

// Owns one Kamailio process: the constructor starts it and blocks until it answers or the probes
// run out, and the destructor stops it. Check ready() before use, since a failed start does not
// throw here.
class Kamailio {
 public:
  explicit Kamailio(const test::TempDir& dir) {
    // Port 0 lets the kernel pick a free port. The temporary socket is gone at the end of the
    // statement, which leaves the number for Kamailio to listen on.
    port_ = UdpSocket::Bind("127.0.0.1", 0).port();
    std::string config = dir / "kamailio.cfg";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before Kamailio reads it.
    std::ofstream(config) << KamailioConfig(port_);
    std::string log = dir / "kamailio.log";
    // With -DD the main process does not detach, so the pid from posix_spawn stays the one to
    // signal and wait for. -E sends the log to stderr, and -Y, -w and -P keep run-time files in
    // the test's directory.
    std::vector<std::string> args = {kKamailio,  "-f", config,     "-DD", "-E",
                                     "-m",       "32", "-M",       "4",   "-Y",
                                     dir.path(), "-w", dir.path(), "-P",  dir / "kamailio.pid"};
    // argv borrows the character buffers of args, so args must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
    // posix_spawn returns an error number instead of setting errno. After a failure pid_ is put
    // back to -1, which makes both the probe loop and the destructor skip the process.
    if (posix_spawn(&pid_, kKamailio, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it answers OPTIONS.
    UdpSocket probe = UdpSocket::Bind("127.0.0.1", 0);
    // The Via names the probe's own port, so the answer comes back to the socket that sends this.
    std::string options = "OPTIONS sip:127.0.0.1:" + std::to_string(port_) +
                          " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port()) +
                          ";branch=z9hG4bKprobe\r\nMax-Forwards: 5\r\nFrom: <sip:probe@127.0.0.1>;"
                          "tag=1\r\nTo: <sip:127.0.0.1>\r\nCall-ID: probe@127.0.0.1\r\nCSeq: 1 "
                          "OPTIONS\r\nContent-Length: 0\r\n\r\n";
    auto to = *Ipv4Address("127.0.0.1", port_);
    // A datagram sent before Kamailio listens is lost, so the request is repeated: up to 50 rounds
    // with 100 ms of sleep each, at least 5 seconds before giving up. The answer is not parsed;
    // receiving a datagram is enough.
    for (int i = 0; i < 50 && pid_ > 0 && !ready_; ++i) {
      probe.Send(reinterpret_cast<const uint8_t*>(options.data()), options.size(), to);
      std::this_thread::sleep_for(100ms);
      uint8_t buffer[2048];
      sockaddr_in from{};
      ready_ = probe.Receive(buffer, sizeof buffer, from).has_value();
    }
  }
  ~Kamailio() {
    if (pid_ > 0) {
      // Waiting after the signal reaps the child and makes sure that it has exited before the
      // fixture deletes the directory it works in.
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// Shared between the engine's phase E handler and the loop in Drive, which may run on different
// threads, hence the atomics. A completion of -1 means that no result has come, as distinct from
// T30_ERR_OK, which is 0.
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> completion{-1};
};

void PhaseE(t30_state_t*, void* user_data, int completion) {
  auto* ending = static_cast<Ending*>(user_data);
  // The result is stored before the flag, so whoever sees ended as true also sees the final
  // completion.
  ending->completion = completion;
  ending->ended = true;
}

void Configure(t30_state_t* t30, Ending& ending, const std::string& tx, const std::string& rx) {
  t30_set_ecm_capability(t30, 1);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_phase_e_handler(t30, PhaseE, &ending);
  // A non-empty tx makes this end the sender, otherwise it receives into rx. The -1 arguments set
  // no limit on the pages.
  if (!tx.empty())
    t30_set_tx_file(t30, tx.c_str(), -1, -1);
  else
    t30_set_rx_file(t30, rx.c_str(), -1);
}

// Runs one fax to its end on the calling thread and hangs up. The loop stops at phase E, when the
// line ends, or after 60 seconds, whichever comes first.
void Drive(SipLine& line, t30_state_t* t30, Ending& ending, const std::string& tx,
           const std::string& rx) {
  Configure(t30, ending, tx, rx);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ending.ended && std::chrono::steady_clock::now() < deadline &&
         line.state() != lines::LinkState::kEnded) {
    line.Pump(50);
    // The line can put another engine in place of the one in use. The new one knows nothing of the
    // files and the handler, so it is configured again, and t30 must follow it for the
    // t30_terminate below.
    if (t30_state_t* replaced = line.TakeReplacedEngine()) {
      t30 = replaced;
      Configure(t30, ending, tx, rx);
    }
  }
  // The deadline or an ended line can leave the loop without phase E, in which case the engine
  // still has to be stopped.
  if (!ending.ended)
    t30_terminate(t30);
  line.HangUp();
}

SipAccount User(const std::string& user, const std::string& password, uint16_t registrar) {
  SipAccount account;
  account.local_port = 0;
  account.registrar_host = "127.0.0.1";
  account.registrar_port = registrar;
  account.user = user;
  account.password = password;
  account.register_account = true;
  account.expiry = 120;
  return account;
}

class SipRegistrar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kKamailio, X_OK) != 0 || !std::filesystem::exists(kModules))
      GTEST_SKIP() << "needs Kamailio: install the Debian package kamailio";
    kamailio_ = std::make_unique<Kamailio>(dir_);
    ASSERT_TRUE(kamailio_->ready()) << test::ReadFile(dir_ / "kamailio.log");
  }

  // Members are destroyed in reverse order: the media loop first, then Kamailio, then the
  // directory that holds its configuration and log.
  test::TempDir dir_;
  std::unique_ptr<Kamailio> kamailio_;
  MediaLoop loop_{std::chrono::milliseconds(2)};
};

TEST_F(SipRegistrar, RegistersWithAChallengeAndRoutesAFaxBetweenTwoUsers) {
  auto alice = std::make_shared<SipAgent>(User("1001", "pw1001", kamailio_->port()), loop_);
  auto bob = std::make_shared<SipAgent>(User("1002", "pw1002", kamailio_->port()), loop_);
  // Both users must be registered before the call: lookup("location") finds bob's contact only
  // after his REGISTER was saved, and otherwise answers 404.
  ASSERT_EQ(alice->WaitRegistered(5000), SipAgent::Registration::kRegistered)
      << alice->registration_text();
  ASSERT_EQ(bob->WaitRegistered(5000), SipAgent::Registration::kRegistered)
      << bob->registration_text();
  EXPECT_EQ(bob->registration_text(), "200 OK");

  // The two pages are made with different last arguments, so a swapped or repeated page would show
  // in the comparison.
  std::vector<test::Page> pages = {test::PatternPage(1728, 1100, 4),
                                   test::PatternPage(1728, 1100, 5)};
  std::string tx = dir_ / "out.tif", rx = dir_ / "in.tif";
  test::WritePages(tx, pages, 204, 98);
  SipLine sender(alice, "SIP 1001", false);
  SipLine receiver(bob, "SIP 1002", true);
  Ending sent, received;
  std::string called;
  // Drive blocks, so the receiving end needs its own thread. A failed ASSERT in it leaves just the
  // lambda; the checks after the join then report the fax as missing.
  std::thread answer([&] {
    ASSERT_TRUE(receiver.WaitForCall(10000));
    t30_state_t* t30 = receiver.Answer();
    called = receiver.called_number();
    Drive(receiver, t30, received, "", rx);
  });
  Drive(sender, sender.Dial("1002"), sent, tx, "");
  answer.join();
  EXPECT_EQ(sent.completion, T30_ERR_OK) << sender.failure().text;
  EXPECT_EQ(received.completion, T30_ERR_OK);
  // lookup() rewrites the request URI to bob's contact, and the number that was dialled must still
  // be known at his end.
  EXPECT_EQ(called, "1002");
  auto got = test::ReadPages(rx);
  // A fatal check, because the loop below indexes pages by the number of pages received.
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(test::DifferentDots(pages[i], got[i].page, 0), 0) << "page " << i + 1;
}

TEST_F(SipRegistrar, AWrongPasswordFailsClearlyAndPlacesNoCall) {
  auto bob = std::make_shared<SipAgent>(User("1002", "pw1002", kamailio_->port()), loop_);
  ASSERT_EQ(bob->WaitRegistered(5000), SipAgent::Registration::kRegistered);
  // The log callback may run on another thread than the test, so both sides take this lock.
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  const SipAccount wrong = User("1001", "wrong", kamailio_->port());
  auto mallory = std::make_shared<SipAgent>(wrong, loop_, [&](const std::string& text) {
    std::lock_guard lock(logged_mutex);
    logged.push_back(text);
  });
  EXPECT_EQ(mallory->WaitRegistered(5000), SipAgent::Registration::kFailed);
  // The same route(AUTH) rejects both requests, but auth_challenge answers a REGISTER with 401 and
  // an INVITE with 407, which is why the call below fails with another code.
  EXPECT_EQ(mallory->registration_text(), "401 Unauthorized");
  {
    // The message log says which account failed: a server may have several.
    std::lock_guard lock(logged_mutex);
    const std::string expected = "SIP registration of sip:1001@" + wrong.registrar_host + ":" +
                                 std::to_string(wrong.registrar_port) + " failed: 401 Unauthorized";
    EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end())
        << expected << " among " << logged.size() << " entries";
  }

  SipLine sender(mallory, "SIP 1001", false);
  Ending sent;
  // The file is never created: its non-empty name just makes Configure set up a sender, and the
  // call is refused before a page is due.
  Drive(sender, sender.Dial("1002"), sent, dir_ / "none.tif", "");
  EXPECT_EQ(sender.failure().fault, lines::LineFault::kRefused);
  EXPECT_EQ(sender.failure().text,
            "the call was refused (the provider refused our credentials (407 Proxy "
            "Authentication Required))");
  // route(AUTH) exits before t_relay(), so the INVITE must not have reached bob.
  EXPECT_EQ(bob->NextIncoming(500), nullptr);
}

}  // namespace
}  // namespace telquin::fax::sip

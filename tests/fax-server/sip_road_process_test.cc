// Two fax servers on 127.0.0.1, each with a SIP account whose peer is the
// other: a job on the first goes out over SIP and arrives on the second,
// over T.38, and over G.711 when the second refuses T.38.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fax_control.h"
#include "ini.h"
#include "log_reading.h"
#include "settings.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// A free UDP port on 127.0.0.1 (free when this returns; the server binds it
// a moment later).
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One server's folders; Use() points the environment at them, so what the
// test runs next (a server, the settings) is that server's.
struct Server {
  explicit Server(const test::TempDir& root, const std::string& name)
      : dir(root / name), run(dir + "/run") {
    for (const char* sub : {"home", "config", "runtime", "run"})
      std::filesystem::create_directories(dir + "/" + sub);
    chmod((dir + "/runtime").c_str(), 0700);
  }
  void Use() const {
    setenv("TELQUIN_HOME", (dir + "/home").c_str(), 1);
    setenv("TELQUIN_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("TELQUIN_FAXDB", (dir + "/fax.db").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      pid = -1;
    }
  }
  std::string Key(const std::string& key) const {
    return ReadIni(run + "/INV.FXI", "Info", key, "<absent>");
  }
  bool WaitFor(const std::string& key, const std::string& value, int seconds) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Key(key) == value)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The received images in the spool.
  std::vector<std::string> Received() const {
    std::vector<std::string> images;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/spool", error)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("rx-", 0) == 0 && name.find(".part.") == std::string::npos)
        images.push_back(entry.path());
    }
    return images;
  }

  std::string dir, run;
  pid_t pid = -1;
};

class SipRoadProcess : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TELQUIN_TICK_MS", "100", 1); }
  void TearDown() override {
    sender_.Stop();
    receiver_.Stop();
    for (const char* name : {"TELQUIN_HOME", "TELQUIN_REGISTRY", "TELQUIN_FAXDB", "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "TELQUIN_TICK_MS"})
      unsetenv(name);
  }

  // Starts both servers, each with the other as its SIP peer.
  // The receiver takes calls from `receiver_peers` only (and from its
  // "registrar", the sender, unless `receiver_peers` is not 127.0.0.1: then
  // its account names an address nobody is at).
  void StartServers(bool receiver_t38, const std::string& receiver_peers = "127.0.0.1") {
    const uint16_t sender_port = FreePort(), receiver_port = FreePort();
    auto account = [](uint16_t own, uint16_t other, bool t38, const std::string& peers) {
      const std::string host = peers == "127.0.0.1" ? "127.0.0.1" : "127.0.0.3";
      return "sip:fax@" + host + ":" + std::to_string(other) +
             ";local=127.0.0.1:" + std::to_string(own) + ";peers=" + peers +
             ";t38=" + (t38 ? "yes" : "no");
    };
    receiver_.Use();
    WriteSetting("RunInfo", "Run Directory", receiver_.run);
    ASSERT_EQ(
        test::RunProgram("TelquinSrv", {"--add-device", account(receiver_port, sender_port,
                                                                receiver_t38, receiver_peers)}),
        0);
    receiver_.pid = test::StartProgram("TelquinSrv", {});
    sender_.Use();
    WriteSetting("RunInfo", "Run Directory", sender_.run);
    ASSERT_EQ(test::RunProgram("TelquinSrv", {"--add-device", account(sender_port, receiver_port,
                                                                      true, "127.0.0.1")}),
              0);
    sender_.pid = test::StartProgram("TelquinSrv", {});
    ASSERT_GT(receiver_.pid, 0);
    ASSERT_GT(sender_.pid, 0);
  }

  void SendAndCheck(const std::vector<test::Page>& pages) {
    test::WritePages(sender_.run + "/INV.TIF", pages, 200, 200);
    test::WriteFile(sender_.run + "/INV.FXI",
                    "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=555-1234\r\n"
                    "CompanyName=Orbiston\r\nJob=Send\r\n");
    ASSERT_TRUE(sender_.WaitFor("Status", "Sending", 30)) << sender_.Key("Status");
    WriteIni(sender_.run + "/INV.FXI", "Info", "Job", "Check");
    // A real-time call: two pages take well under a minute.
    ASSERT_TRUE(sender_.WaitFor("Job", "Done", 120)) << "Status: " << sender_.Key("Status");
  }

  void ExpectArrived(const std::vector<test::Page>& pages) {
    std::vector<std::string> images;
    for (int i = 0; i < 100 && images.empty(); ++i) {
      images = receiver_.Received();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(images.size(), 1u);
    auto received = test::ReadPages(images[0]);
    ASSERT_EQ(received.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
      EXPECT_EQ(test::DifferentDots(pages[i], received[i].page, 14), 0) << "page " << i + 1;
  }

  test::TempDir root_;
  Server sender_{root_, "sender"};
  Server receiver_{root_, "receiver"};
};

TEST_F(SipRoadProcess, AFaxGoesFromOneServerToTheOtherOverT38) {
  StartServers(true);
  std::vector<test::Page> pages = {test::PatternPage(1700, 2200, 1),
                                   test::PatternPage(1700, 2200, 2)};
  SendAndCheck(pages);
  EXPECT_EQ(sender_.Key("Status"), "Complete");
  ExpectArrived(pages);
}

TEST_F(SipRoadProcess, AFaxGoesOverG711WhenTheReceiverRefusesT38) {
  StartServers(false);
  std::vector<test::Page> pages = {test::PatternPage(1700, 2200, 3),
                                   test::PatternPage(1700, 2200, 4)};
  SendAndCheck(pages);
  EXPECT_EQ(sender_.Key("Status"), "Complete");
  ExpectArrived(pages);
}

TEST_F(SipRoadProcess, ACallFromAnAddressThatIsNoPeerIsRefusedInTheMessageLog) {
  StartServers(true, "192.0.2.1");
  test::WritePages(sender_.run + "/INV.TIF", {test::PatternPage(1700, 2200, 5)}, 200, 200);
  test::WriteFile(sender_.run + "/INV.FXI",
                  "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=555-1234\r\n"
                  "CompanyName=Orbiston\r\nJob=Send\r\n");
  const std::string log = receiver_.dir + "/home/Telquin.log";
  std::vector<std::string> refused;
  for (int i = 0; i < 300 && refused.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!std::filesystem::exists(log))
      continue;
    for (const std::string& entry : test::LogEntries(log)) {
      if (entry.find("SIP call refused (403)") != std::string::npos)
        refused.push_back(entry);
    }
  }
  ASSERT_EQ(refused.size(), 1u) << "no refusal in the receiver's message log";
  EXPECT_NE(refused[0].find("neither the registrar nor a configured peer"), std::string::npos)
      << refused[0];
  EXPECT_TRUE(receiver_.Received().empty());
}

}  // namespace
}  // namespace telquin

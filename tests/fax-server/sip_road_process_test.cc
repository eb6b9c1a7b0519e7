// Two fax servers on 127.0.0.1, each with a SIP account whose peer is the
// other: a job on the first goes out over SIP and arrives on the second,
// over T.38, over G.711 when the second refuses T.38, and over T.38 through
// a relay that loses and reorders the T.38 datagrams.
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
#include <memory>
#include <optional>
#include <thread>

#include "fax_control.h"
#include "ini.h"
#include "log_reading.h"
#include "settings.h"
#include "sip_relay.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// A port on 127.0.0.1 free for UDP and for TCP (sofia-sip listens on both)
// when this returns; the server binds it a moment later.
uint16_t FreePort() {
  for (;;) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool both = bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(tcp);
    close(udp);
    if (both)
      return ntohs(address.sin_port);
  }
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
  // With `loss` set, both go through a relay (relay_) that drops that share
  // of the T.38 datagrams and holds back `reorder` of them.
  void StartServers(bool receiver_t38, const std::string& receiver_peers = "127.0.0.1",
                    std::optional<double> loss = std::nullopt, double reorder = 0,
                    uint32_t seed = 0) {
    const uint16_t sender_port = FreePort(), receiver_port = FreePort();
    // Each server's proxy: the other, or the relay (a server's requests
    // in a call go to its proxy whatever their route).
    uint16_t sender_proxy = receiver_port, receiver_proxy = sender_port;
    if (loss) {
      relay_ =
          std::make_unique<test::SipMediaRelay>(sender_port, receiver_port, *loss, reorder, seed);
      sender_proxy = receiver_proxy = relay_->sip_port();
    }
    auto account = [](uint16_t own, uint16_t other, bool t38, const std::string& peers) {
      const std::string host = peers == "127.0.0.1" ? "127.0.0.1" : "127.0.0.3";
      return "sip:fax@" + host + ":" + std::to_string(other) +
             ";local=127.0.0.1:" + std::to_string(own) + ";peers=" + peers +
             ";t38=" + (t38 ? "yes" : "no");
    };
    receiver_.Use();
    WriteSetting("RunInfo", "Run Directory", receiver_.run);
    ASSERT_EQ(
        test::RunProgram("TelquinSrv", {"--add-device", account(receiver_port, receiver_proxy,
                                                                receiver_t38, receiver_peers)}),
        0);
    receiver_.pid = test::StartProgram("TelquinSrv", {});
    sender_.Use();
    WriteSetting("RunInfo", "Run Directory", sender_.run);
    ASSERT_EQ(test::RunProgram("TelquinSrv", {"--add-device", account(sender_port, sender_proxy,
                                                                      true, "127.0.0.1")}),
              0);
    sender_.pid = test::StartProgram("TelquinSrv", {});
    ASSERT_GT(receiver_.pid, 0);
    ASSERT_GT(sender_.pid, 0);
  }

  void SendAndCheck(const std::vector<test::Page>& pages, int seconds = 120) {
    test::WritePages(sender_.run + "/INV.TIF", pages, 200, 200);
    test::WriteFile(sender_.run + "/INV.FXI",
                    "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=555-1234\r\n"
                    "CompanyName=Orbiston\r\nJob=Send\r\n");
    ASSERT_TRUE(sender_.WaitFor("Status", "Sending", 30)) << sender_.Key("Status");
    WriteIni(sender_.run + "/INV.FXI", "Info", "Job", "Check");
    // A real-time call: two pages take well under a minute.
    ASSERT_TRUE(sender_.WaitFor("Job", "Done", seconds)) << "Status: " << sender_.Key("Status");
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

  // The sender's log entry for the job.
  struct SentEntry {
    int16_t log = -1;
    std::string status;
    int pages_sent = -1;
  };
  SentEntry SenderEntry() {
    sender_.Use();
    auto fax = CreateFaxControl(FaxControlRole::kDisplay);
    const int32_t id = std::stoi(sender_.Key("FaxID"));
    SentEntry entry;
    EXPECT_TRUE(fax->FindLogEntry(id, entry.log, entry.status)) << "fax " << id;
    fax->SetLog(entry.log);
    for (int32_t i = 0; i < fax->LogEntries(); ++i) {
      if (fax->LogID(i) == id)
        entry.pages_sent = std::stoi(fax->LogRow(i)[8]);  // PagesSent
    }
    return entry;
  }

  // The receiver's received log, each row with how many of its pages, from
  // the first on, are the pages sent, dot for dot.
  struct ReceivedRow {
    std::string status;
    int pages = 0, image_pages = 0, whole = 0;
  };
  std::vector<ReceivedRow> ReceiverRows(const std::vector<test::Page>& sent) {
    receiver_.Use();
    auto fax = CreateFaxControl(FaxControlRole::kDisplay);
    fax->SetLog(kFaxLogReceived);
    std::vector<ReceivedRow> rows;
    for (int32_t i = 0; i < fax->LogEntries(); ++i) {
      ReceivedRow row;
      row.status = fax->LogStatus(i);
      row.pages = std::stoi(fax->LogRow(i)[7]);  // Pages
      auto pages = test::ReadPages(fax->LogFaxFile(i));
      row.image_pages = static_cast<int>(pages.size());
      while (row.whole < row.image_pages && static_cast<size_t>(row.whole) < sent.size() &&
             test::DifferentDots(sent[row.whole], pages[row.whole].page, 14) == 0)
        ++row.whole;
      rows.push_back(row);
    }
    return rows;
  }

  test::TempDir root_;
  std::unique_ptr<test::SipMediaRelay> relay_;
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

std::vector<test::Page> ThreePages() {
  return {test::PatternPage(1700, 2200, 6), test::PatternPage(1700, 2200, 7),
          test::PatternPage(1700, 2200, 8)};
}

TEST_F(SipRoadProcess, AThreePageT38FaxCrossesANetworkThatLosesFivePercentWhole) {
  StartServers(true, "127.0.0.1", 0.05, 0.05, 7);
  const auto pages = ThreePages();
  SendAndCheck(pages, 300);
  EXPECT_EQ(sender_.Key("Status"), "Complete");
  ExpectArrived(pages);
  auto rows = ReceiverRows(pages);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "Received");
  EXPECT_EQ(rows[0].pages, 3);
  EXPECT_EQ(SenderEntry().pages_sent, 3);
  // The fax went over T.38 through the relay, and the relay did lose some.
  auto stats = relay_->stats();
  EXPECT_GE(stats.image_streams, 1);
  EXPECT_GT(stats.image_dropped, 0u);
  EXPECT_GT(stats.image_reordered, 0u);
}

// At 20 % loss the fax may fail, arrive in part or whole; whatever it does,
// neither end may claim a page the other does not have. (Seen with these
// seeds: the sender failed with 2, and with 1, page confirmed, the receiver
// filed 2 whole pages "Received in part".)
class SipRoadLossy : public SipRoadProcess, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SipRoadLossy, AtTwentyPercentLossNeitherEndClaimsAPageThatDidNotArrive) {
  StartServers(true, "127.0.0.1", 0.20, 0.05, GetParam());
  const auto pages = ThreePages();
  SendAndCheck(pages, 400);
  const SentEntry sent = SenderEntry();
  // The receiver files what came once its own call is over.
  std::vector<ReceivedRow> rows;
  for (int i = 0; i < 150 && rows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = ReceiverRows(pages);
  }
  ASSERT_LE(rows.size(), 1u);
  const int whole = rows.empty() ? 0 : rows[0].whole;
  SCOPED_TRACE("sender: " + sent.status +
               "; receiver: " + (rows.empty() ? std::string("nothing") : rows[0].status) + ", " +
               std::to_string(whole) + " page(s) whole");
  if (sender_.Key("Status") == "Complete") {
    EXPECT_EQ(sent.log, kFaxLogCompleted);
    EXPECT_EQ(whole, 3);
  } else {
    EXPECT_EQ(sent.log, kFaxLogFailed);
    EXPECT_EQ(sent.status.rfind("Failed: ", 0), 0u);
  }
  EXPECT_LE(sent.pages_sent, whole) << "the sender counts a page the receiver lacks";
  if (!rows.empty()) {
    const ReceivedRow& row = rows[0];
    EXPECT_EQ(row.pages, row.image_pages);
    EXPECT_EQ(row.whole, row.image_pages) << "a page in the received fax is damaged";
    if (row.status == "Received")
      EXPECT_EQ(row.pages, 3);
    else
      EXPECT_EQ(row.status.rfind("Received in part: ", 0), 0u);
  }
  EXPECT_GT(relay_->stats().image_dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SipRoadLossy, ::testing::Values(1u, 6u));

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

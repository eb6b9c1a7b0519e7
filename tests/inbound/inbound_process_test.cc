// Received faxes through whole programs: a job goes out over the software
// line, its far end files what it received, and the server routes it to a
// folder, to a real SMTP server on 127.0.0.1 through Postvane, and to a
// program; killed mid-delivery, a restarted server delivers each once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "fax_control.h"
#include "fax_store.h"
#include "ini.h"
#include "log_reading.h"
#include "mail_fixture.h"
#include "routing_rules.h"
#include "settings.h"
#include "settings_store.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin::inbound {
namespace {

namespace fs = std::filesystem;

// Polls every 50 ms and returns as soon as the condition holds, so a large bound costs time only
// on failure. The condition may run many times and from one caller has side effects, so it must
// bear being repeated.
bool WaitUntil(const std::function<bool()>& done, int seconds = 60) {
  // The steady clock keeps the bound right when the system time is set during a run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and even a bound of 0 seconds tests it once.
  return done();
}

// A port below 32768 (Postvane keeps ports as 16-bit signed numbers) that
// nothing listens on now.
int FreePort() {
  // The process ID is mixed in so that two test processes started in the same second try different
  // ports.
  std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int i = 0; i < 200; ++i) {
    // Gives 20000 to 31999, which stays under the limit of 32768.
    const int port = 20000 + static_cast<int>(random() % 12000);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is the test itself: it fails if the port is taken. The socket is closed either way,
    // so the port can be used by whoever gets the number.
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    if (free)
      return port;
  }
  // 0 means that none of the 200 tries found a port; the caller has to check for it.
  return 0;
}

// Returns what the command writes to standard output, or an empty string if it could not be
// started. The exit status is not passed on, so callers notice a failed command by its missing
// results.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n = 0;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  if (pipe != nullptr)
    pclose(pipe);
  return out;
}

// Dots of a PBM (P4) file, 1 = black.
test::Page ReadPbm(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  test::Page page;
  file >> magic >> page.width >> page.height;
  // Exactly one whitespace byte parts the P4 header from the dots. Left unread, it would become
  // the first byte of the picture and shift every row by eight dots.
  file.get();
  // A file that could not be opened leaves the magic empty and ends here too.
  if (magic != "P4")
    return {};
  page.dots.resize(static_cast<size_t>(page.width) * page.height);
  // Each row is padded to whole bytes: 1728 dots take 216 bytes, 1700 dots take 213.
  std::vector<char> row(static_cast<size_t>((page.width + 7) / 8));
  for (int y = 0; y < page.height; ++y) {
    file.read(row.data(), static_cast<std::streamsize>(row.size()));
    // The leftmost dot is the highest bit. Dot 10, for example, is in byte 1, shifted right by 5.
    // The final & 1 also drops the sign bits that a negative char brings along.
    for (int x = 0; x < page.width; ++x)
      page.dots[static_cast<size_t>(y) * page.width + x] =
          (row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
  }
  return page;
}

// The test and the server share no memory, only the settings, the run directory, the fax store,
// the log and the inbox. That is why a test can kill the server, start another and still see the
// whole state. Tests set up mail and routing first, then write the job, then start the server.
class InboundProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    inbox_ = env_ / "inbox";
    fs::create_directories(run_);
    fs::create_directories(inbox_);
    WriteSetting("RunInfo", "Run Directory", run_);
    WriteSetting("Routing", "RetryDelay", "1");
    // Has to be set before StartServer, since a running process does not see later changes to its
    // parent's environment. TearDown removes it again for the tests that follow in this process.
    setenv("TELQUIN_TICK_MS", "100", 1);
    ASSERT_EQ(test::RunProgram("TelquinSrv", {"--add-device", "softline"}), 0);
  }
  void TearDown() override {
    StopServer();
    unsetenv("TELQUIN_TICK_MS");
  }
  void StartServer() { server_ = test::StartProgram("TelquinSrv", {}); }
  void StopServer() {
    // TearDown also comes here when SetUp failed or a test has already stopped its server. Without
    // this return, kill would get -1, which signals every process the user may signal.
    if (server_ <= 0)
      return;
    kill(server_, SIGTERM);
    int status = 0;
    // Waits for the exit, so whatever the server records while it shuts down is in the store when
    // this returns.
    waitpid(server_, &status, 0);
    server_ = -1;
  }
  // SIGKILL cannot be caught, so the server gets no chance to tidy up or record anything. Waiting
  // for it makes sure the old process is gone before a test starts the next. Call it only while a
  // server runs.
  void KillServer() {
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  void UseSmtp(int port) {
    postvane::SettingsStore store = postvane::SettingsStore::ForCurrentUser();
    store.Write("Settings", "SMTPHost", "127.0.0.1");
    store.Write("Settings", "SMTPPort", std::to_string(port));
    store.Write("Settings", "Timeout", "5");
  }
  // Replaces the whole table by a default rule alone, so every received fax goes to these
  // destinations. The assertion returns only from this helper: after a failure the calling test
  // goes on, marked as failed.
  void Route(const std::vector<Destination>& destinations) {
    RoutingTable table;
    table.default_rule = RoutingRule{"Default", "", "", "", "", destinations};
    ASSERT_EQ(SaveRoutingTable(table), "");
  }
  Destination FolderDestination() {
    // The kind is left at its default, which must be the folder kind for this to work.
    Destination folder;
    folder.folder = inbox_;
    folder.file_name = "fax_{tsi}_{id}";
    return folder;
  }
  Destination MailDestination() {
    Destination mail;
    mail.kind = DestinationKind::kMail;
    mail.recipient = "orders@example.test";
    mail.from = "fax@example.test";
    return mail;
  }
  // A job that sends `pages` through the software line to ourselves.
  void SendJob(const std::vector<test::Page>& pages) {
    // The station ID the far end receives as the sender's TSI.
    WriteSetting("RunInfo", "FaxID", "ACME/../ORDERS");
    // The picture is written before the .FXI file, so a job that can be seen always has its
    // picture complete. This matters because a job can also be written while a server is running.
    test::WritePages(run_ + "/INV.TIF", pages, 200, 200);
    test::WriteFile(run_ + "/INV.FXI",
                    "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=5551234\r\n"
                    "CompanyName=Orbiston\r\nJob=Send\r\n");
  }
  // Opens the store anew on each call, so it shows what is recorded now, whether a server is
  // running, was killed or has ended.
  std::vector<fax::Delivery> Deliveries() {
    auto store = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
    std::vector<fax::Delivery> all;
    for (int64_t id : store->ListLog(kFaxLogReceived, false))
      for (const fax::Delivery& d : store->DeliveriesOf(id))
        all.push_back(d);
    return all;
  }
  bool AllDone(size_t expected) {
    std::vector<fax::Delivery> all = Deliveries();
    // The exact count matters. Before the fax arrives the list is empty, and the loop alone would
    // call that done. A fax received twice with two destinations would give 4 deliveries instead
    // of 2 and never pass.
    if (all.size() != expected)
      return false;
    for (const fax::Delivery& d : all)
      if (d.state != "done")
        return false;
    return true;
  }
  std::vector<int64_t> Received() {
    return fax::OpenFaxStore(FaxStorePath(), FaxServerName())->ListLog(kFaxLogReceived, false);
  }
  std::string Log() {
    std::string all;
    // Tests poll the log from the moment the server starts, so a log that cannot be read yet
    // counts as empty instead of ending the test.
    try {
      for (const std::string& entry : test::LogEntries(env_ / "home/Telquin.log"))
        all += entry + "\n";
    } catch (const std::exception&) {
      // not there yet
    }
    return all;
  }
  std::vector<std::string> Inbox() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox_))
      names.push_back(entry.path().filename());
    // A directory is listed in no fixed order; sorting lets a test compare the names with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::IsolatedEnv env_;
  std::string run_, inbox_;
  // -1 while no server runs. It is set back after each wait, so a process ID that the system may
  // have given to another process is never signalled.
  pid_t server_ = -1;
};

TEST_F(InboundProcess, AReceivedFaxLandsInAFolderAndAsAMailWithItsPdf) {
  postvane::test::SmtpServer smtp(env_ / "smtp", {});
  ASSERT_TRUE(smtp.started());
  UseSmtp(smtp.port());
  Route({FolderDestination(), MailDestination()});
  const std::vector<test::Page> pages = {test::PatternPage(1700, 2200, 1),
                                         test::PatternPage(1700, 2200, 2)};
  SendJob(pages);
  StartServer();
  // One fax to two destinations makes two deliveries.
  ASSERT_TRUE(WaitUntil([&] { return AllDone(2); })) << Log();
  ASSERT_EQ(Received().size(), 1u);
  const std::string id = std::to_string(Received()[0]);

  // The TSI's "/" never makes a path.
  const std::string base = "fax_ACME_.._ORDERS_" + id;
  EXPECT_EQ(Inbox(), (std::vector<std::string>{base + ".ini", base + ".pdf", base + ".tif"}));
  EXPECT_EQ(ReadIni(inbox_ + "/" + base + ".ini", "Fax", "FaxID", ""), id);
  EXPECT_EQ(ReadIni(inbox_ + "/" + base + ".ini", "Fax", "RemoteID", ""), "ACME/../ORDERS");
  EXPECT_EQ(ReadIni(inbox_ + "/" + base + ".ini", "Fax", "Pages", ""), "2");
  auto tiff = test::ReadPages(inbox_ + "/" + base + ".tif");
  ASSERT_EQ(tiff.size(), 2u);

  // The store and the SMTP server's list are separate records, so the mail is waited for on its
  // own.
  ASSERT_TRUE(WaitUntil([&] { return smtp.Mails().size() == 1; }));
  const postvane::test::ReceivedMail mail = smtp.Mails()[0];
  EXPECT_EQ(mail.python.Header("message-id"), "<telquin-fax-" + id + "-2@" + FaxServerName() + ">");
  const postvane::test::MailPart* pdf = nullptr;
  for (const auto& part : mail.python.parts)
    if (part.content_type == "application/pdf")
      pdf = &part;
  ASSERT_NE(pdf, nullptr) << mail.raw.substr(0, 2000);
  EXPECT_EQ(pdf->file_name, "fax-" + id + ".pdf");
  const std::string attachment = env_ / "attachment.pdf";
  test::WriteFile(attachment, pdf->decoded);
  // Folder and mail must hand out the same PDF, byte for byte.
  EXPECT_EQ(pdf->decoded, test::ReadFile(inbox_ + "/" + base + ".pdf"));

  // Decoded by poppler at the fax's own resolution: the pages sent, dot
  // for dot (1700 dots centred in the 1728 of a fax line).
  Shell("pdftoppm -rx " + std::to_string(tiff[0].x_dpi) + " -ry " + std::to_string(tiff[0].y_dpi) +
        " -mono " + attachment + " " + (env_ / "page"));
  // pdftoppm counts pages from 1 and, with fewer than ten pages, writes the number without leading
  // zeros: page-1.pbm, page-2.pbm.
  for (size_t i = 0; i < pages.size(); ++i) {
    const test::Page decoded = ReadPbm(env_ / ("page-" + std::to_string(i + 1) + ".pbm"));
    ASSERT_EQ(decoded.width, 1728) << "page " << i + 1;
    // 14 is the white margin on the left: (1728 - 1700) / 2.
    EXPECT_EQ(test::DifferentDots(pages[i], decoded, 14), 0) << "page " << i + 1;
    EXPECT_EQ(test::DifferentDots(pages[i], tiff[i].page, 14), 0) << "page " << i + 1;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Received fax " + id + " from 'ACME/../ORDERS'"), std::string::npos) << log;
  EXPECT_NE(log.find("Fax " + id + " delivered to mail to orders@example.test"), std::string::npos);
}

TEST_F(InboundProcess, KilledDuringDeliveryARestartDeliversEachDestinationOnce) {
  postvane::test::SmtpServer smtp(env_ / "smtp", {});
  ASSERT_TRUE(smtp.started());
  UseSmtp(smtp.port());
  // The program counts its runs and is still running when the server dies.
  const std::string runs = env_ / "runs";
  Destination program;
  program.kind = DestinationKind::kProgram;
  // The word after the script becomes $0 and the page count $1, so a one-page fax adds the line
  // "<id> 1". The line is written before the sleep, which leaves two seconds to kill the server
  // while the program is still running.
  program.program = {"/bin/sh", "-c", "echo \"$TELQUIN_FAX_ID $1\" >> '" + runs + "'; sleep 2",
                     "sh", "{pages}"};
  Route({FolderDestination(), MailDestination(), program});
  SendJob({test::PatternPage(1700, 2200, 5)});
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(runs); })) << Log();
  KillServer();
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return AllDone(3); })) << Log();
  const std::string id = std::to_string(Received().at(0));
  EXPECT_EQ(test::ReadFile(runs), id + " 1\n") << "the program ran once";
  EXPECT_EQ(Inbox().size(), 3u);
  // Leaves time for a second mail to turn up; checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST_F(InboundProcess, AStopWaitsForTheDeliveryUnderWayAndRecordsIt) {
  const std::string runs = env_ / "runs";
  Destination program;
  program.kind = DestinationKind::kProgram;
  program.program = {"/bin/sh", "-c", "echo run >> '" + runs + "'; sleep 1"};
  Route({program});
  SendJob({test::PatternPage(1700, 2200, 8)});
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(runs); })) << Log();
  StopServer();
  // Checked once, without waiting: the server has ended, so nothing could complete the record any
  // more. The program's one-second sleep keeps the delivery under way when the stop arrives.
  EXPECT_TRUE(AllDone(1)) << "recorded before the server ended";
  EXPECT_EQ(test::ReadFile(runs), "run\n");
}

TEST_F(InboundProcess, KilledAtRandomMomentsNothingIsDeliveredTwiceOrLost) {
  postvane::test::SmtpServer smtp(env_ / "smtp", {});
  ASSERT_TRUE(smtp.started());
  UseSmtp(smtp.port());
  Route({FolderDestination(), MailDestination()});
  SendJob({test::PatternPage(1700, 2200, 6)});
  std::mt19937 random(static_cast<unsigned>(time(nullptr)));
  StartServer();
  // A kill during the call itself ends the fax as interrupted at the next
  // start, with nothing filed at the far end (an honest outcome, not this
  // test's subject): the business program then sends it again.
  size_t resent = 0;
  auto resend_if_cut = [&] {
    const size_t failed =
        fax::OpenFaxStore(FaxStorePath(), FaxServerName())->ListLog(kFaxLogFailed, false).size();
    if (Received().empty() && failed > resent) {
      SendJob({test::PatternPage(1700, 2200, 6)});
      ++resent;
    }
  };
  // Kills while the fax goes out, arrives and is delivered.
  for (int round = 0; round < 6 && !AllDone(2); ++round) {
    // 100 to 499 ms, so over the rounds the kills fall in different stages.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    KillServer();
    resend_if_cut();
    StartServer();
  }
  ASSERT_TRUE(WaitUntil([&] {
    // Needed here as well, because a call cut by the last kill is logged as failed only once the
    // new server has started.
    resend_if_cut();
    return AllDone(2);
  })) << Log();
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(Inbox().size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A mail sent again under the same Message-ID would be the one way a
  // reader could see two; Postvane's run outlives the server, so none is.
  std::set<std::string> ids;
  for (const auto& mail : smtp.Mails())
    ids.insert(mail.python.Header("message-id"));
  // Together the two counts tell the cases apart: two IDs would mean the fax was mailed anew, one
  // ID with two mails that the same mail went out twice.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST_F(InboundProcess, AMailServerThatIsDownGetsTheMailWhenItIsBackAndTheFaxIsKeptTillThen) {
  // Nothing listens on this port at first, so deliveries fail. The SMTP server is started later on
  // the same number, which the settings already hold.
  const int port = FreePort();
  ASSERT_NE(port, 0);
  UseSmtp(port);
  // Received faxes may go at once: only an undelivered one is kept.
  WriteSetting("Routing", "RetentionDays", "0");
  Route({MailDestination()});
  SendJob({test::PatternPage(1700, 2200, 3)});
  StartServer();
  // The second failed attempt shows that the delivery is retried and not given up after the first.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("failed (attempt 2)") != std::string::npos; }))
      << Log();
  // Ticks with nothing pending or sending clear the logs; this fax stays.
  ASSERT_EQ(Received().size(), 1u);
  const std::string id = std::to_string(Received()[0]);
  std::string image;
  {
    auto store = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
    // The path is kept now, because the log entry that leads to it will be gone when the image's
    // removal is checked.
    image = store->ReceivedOf(Received()[0])->image;
  }
  EXPECT_TRUE(fs::exists(image));
  EXPECT_EQ(Log().find("Delete log entry for fax ID " + id), std::string::npos);
  EXPECT_NE(Log().find("Delivery of fax " + id + " to mail to orders@example.test failed"),
            std::string::npos);

  postvane::test::ServerOptions options;
  options.port = port;
  postvane::test::SmtpServer smtp(env_ / "smtp", options);
  ASSERT_TRUE(smtp.started());
  ASSERT_TRUE(WaitUntil([&] { return smtp.Mails().size() == 1; })) << Log();
  // Delivered and past its (zero) retention: the next quiet tick lets it go
  // with its image.
  ASSERT_TRUE(WaitUntil([&] { return Received().empty(); })) << Log();
  EXPECT_NE(Log().find("Delete log entry for fax ID " + id), std::string::npos);
  EXPECT_FALSE(fs::exists(image));
}

TEST_F(InboundProcess, AProgramThatHangsIsKilledAtItsBoundAndTriedAgain) {
  Destination program;
  program.kind = DestinationKind::kProgram;
  program.program = {"/bin/sleep", "30"};
  program.timeout_seconds = 1;
  Route({program});
  SendJob({test::PatternPage(1700, 2200, 4)});
  const auto started = std::chrono::steady_clock::now();
  StartServer();
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("killed at its time bound of 1 seconds") != std::string::npos;
  })) << Log();
  // The limit of 25 seconds is below the program's own 30, so the program cannot simply have run
  // to its end. The clock starts before the server, so the call itself is included.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  const std::vector<fax::Delivery> deliveries = Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // A run that was killed must not count as delivered.
  EXPECT_NE(deliveries[0].state, "done");
}

}  // namespace
}  // namespace telquin::inbound

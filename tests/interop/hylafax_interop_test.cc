// Our fax calls against HylaFAX (its own T.30 and Class 1 driver): faxgetty
// answers on the far modem of an emulated modem pair, or faxq hands a job
// from sendfax to faxsend, which calls our line. It needs root and a private
// HylaFAX spool with faxq and hfaxd running: tests/interop/hylafax.sh sets
// that up and runs this program.

#include <gtest/gtest.h>
#include <poll.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app_error.h"
#include "child_process.h"
#include "fax_control.h"
#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/class1_line.h"
#include "modem_pair.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;
using test::Child;
namespace fs = std::filesystem;

constexpr const char* kHylaFaxIdent = "HYLAFAX";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// Pages in a TIFF that may end in a half-written page.
int TiffPages(const std::string& path) {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr)
    return 0;
  int pages = 0;
  do {
    ++pages;
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return pages;
}

// The first `rows` rows of `page`.
test::Page TopRows(const test::Page& page, int rows) {
  test::Page top = page;
  top.height = std::min(rows, page.height);
  top.dots.resize(static_cast<size_t>(top.height) * page.width);
  return top;
}

fax::Bitmap ToBitmap(const test::Page& page, int y_dpi) {
  fax::Bitmap bitmap;
  bitmap.width = page.width;
  bitmap.height = page.height;
  bitmap.x_dpi = 204;
  bitmap.y_dpi = y_dpi;
  bitmap.dots = page.dots;
  return bitmap;
}

// HylaFAX's own modem configuration for a Class 1 modem (the Class 1
// values of its config/class1 prototype), answering after `rings` rings
// (0: never) with error correction on or off.
std::string ModemConfig(bool ecm, int rings) {
  std::ostringstream config;
  config << "CountryCode: 1\n"
            "AreaCode: 555\n"
            "FAXNumber: +1.555.555.0100\n"
            "LongDistancePrefix: 1\n"
            "InternationalPrefix: 011\n"
            "DialStringRules: etc/dialrules\n"
            "ServerTracing: 1\n"
            "SessionTracing: 0x4F\n"
            "RecvFileMode: 0644\n"
            "LogFileMode: 0644\n"
            "DeviceMode: 0666\n"
            "SpeakerVolume: off\n"
            "LocalIdentifier: \""
         << kHylaFaxIdent
         << "\"\n"
            "ModemType: Class1\n"
            "ModemRate: 19200\n"
            "ModemFlowControl: rtscts\n"
            "ModemResetCmds: ATH0\n"
            "ModemReadyCmds: ATH0\n"
            "Class1Cmd: AT+FCLASS=1\n"
            "Class1PPMWaitCmd: AT+FTS=7\n"
            "Class1TCFWaitCmd: AT+FTS=7\n"
            "Class1EOPWaitCmd: AT+FTS=9\n"
            "Class1SwitchingCmd: AT+FRS=7\n"
            "Class1RecvAbortOK: 200\n"
            "Class1FrameOverhead: 4\n"
            "Class1RecvIdentTimer: 40000\n"
            "Class1TCFMaxNonZero: 10\n"
            "Class1TCFMinRun: 1000\n"
            "Class1TMConnectDelay: 400\n"
            "RingsBeforeAnswer: "
         << rings << "\nClass1ECMSupport: " << (ecm ? "yes" : "no") << "\n";
  return config.str();
}

class HylaFaxInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = Env("HYLAFAX_SPOOL");
    device_ = Env("HYLAFAX_DEVICE");
    if (spool_.empty() || device_.empty())
      GTEST_SKIP() << "no HylaFAX spool: run tests/interop/hylafax.sh as root";
    // HylaFAX knows its modem by a device name under /dev.
    const std::string link = "/dev/" + device_;
    const std::string staged = link + ".new";
    fs::remove(staged);
    fs::create_symlink(pair_.path(1), staged);
    fs::rename(staged, link);
  }

  void TearDown() override {
    if (faxgetty_)
      faxgetty_->Stop(10s);
  }

  std::string Status() {
    std::ifstream in(spool_ + "/status/" + device_);
    std::string line;
    std::getline(in, line);
    return line;
  }

  // faxgetty on the far modem with a fresh configuration; true once it has
  // set the modem up and waits for calls.
  bool StartFaxgetty(bool ecm, int rings) {
    if (faxgetty_)
      faxgetty_->Stop(10s);
    // A faxgetty that was killed (or stopped while it set the modem up)
    // leaves its lock behind; nobody else uses this device name.
    fs::remove("/var/lock/LCK.." + device_);
    test::WriteFile(spool_ + "/etc/config." + device_, ModemConfig(ecm, rings));
    fs::remove(spool_ + "/status/" + device_);
    faxgetty_ = std::make_unique<Child>(std::vector<std::string>{"faxgetty", "-q", spool_, device_},
                                        env_ / "faxgetty.log");
    for (int waited = 0; waited < 300; ++waited) {
      if (Status() == "Running and idle")
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::set<std::string> Received() {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(spool_ + "/recvq"))
      if (entry.path().extension() == ".tif")
        files.insert(entry.path().string());
    return files;
  }

  // The fax faxgetty stored since `before`, once it is idle again.
  std::string NewFax(const std::set<std::string>& before) {
    for (int waited = 0; waited < 300; ++waited) {
      std::set<std::string> now = Received();
      for (const std::string& file : now)
        if (!before.count(file) && Status() == "Running and idle")
          return file;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  // The session logs HylaFAX wrote (one file a call), those in `skip` left
  // out, one after another.
  std::set<std::string> SessionLogNames() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(spool_ + "/log"))
      if (entry.path().filename().string().rfind('c', 0) == 0)
        names.insert(entry.path().string());
    return names;
  }
  std::string SessionLogs(const std::set<std::string>& skip = {}) {
    std::string all;
    for (const std::string& name : SessionLogNames())
      if (!skip.count(name))
        all += test::ReadFile(name);
    return all;
  }

  // The queue file of HylaFAX's job `id` once it is done (or what it says
  // after a minute).
  std::string HylaFaxJobState(const std::string& id) {
    std::string last;
    for (int waited = 0; waited < 600; ++waited) {
      for (const char* queue : {"/sendq/q", "/doneq/q"})
        if (fs::exists(spool_ + queue + id))
          last = test::ReadFile(spool_ + queue + id);
      if (last.find("state:7\n") != std::string::npos ||
          last.find("state:8\n") != std::string::npos)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  std::unique_ptr<fax::lines::Class1Line> OurLine(bool ecm, bool answers = false) {
    fax::lines::Class1Settings settings;
    settings.port_path = pair_.path(0);
    settings.port_name = "Modem 1";
    settings.ecm = ecm;
    settings.answers = answers;
    return std::make_unique<fax::lines::Class1Line>(settings);
  }

  fax::lines::SendReport Send(const std::string& fax_file, fax::lines::Line& line) {
    return fax::lines::SendOnLine(line, {"555-0100", fax_file, "ORBISTON", {}});
  }

  test::IsolatedEnv env_;
  test::ModemPair pair_{3};
  std::string spool_;
  std::string device_;
  std::unique_ptr<Child> faxgetty_;
};

struct EcmCase {
  bool ecm;
  const char* compression;  // what the call must negotiate
};
void PrintTo(const EcmCase& c, std::ostream* out) {
  *out << (c.ecm ? "ECM " : "no ECM ") << c.compression;
}

class HylaFaxReceives : public HylaFaxInterop, public ::testing::WithParamInterface<EcmCase> {};

// Three calls in a row on one modem to faxgetty: one fine page, ten
// standard pages, one standard page; HylaFAX stores every page dot for dot.
TEST_P(HylaFaxReceives, ThreeFaxesInARowArriveWhole) {
  const EcmCase& ecm = GetParam();
  ASSERT_TRUE(StartFaxgetty(ecm.ecm, 1)) << "faxgetty did not start, see " << env_ / "faxgetty.log";
  struct Case {
    int pages;
    int y_dpi;
    int height;
  };
  const Case cases[] = {{1, 196, 2200}, {10, 98, 300}, {1, 98, 1100}};
  auto line = OurLine(true);
  int call = 0;
  for (const Case& c : cases) {
    ++call;
    SCOPED_TRACE("call " + std::to_string(call));
    std::vector<test::Page> pages;
    std::vector<fax::Bitmap> bitmaps;
    for (int i = 0; i < c.pages; ++i) {
      pages.push_back(test::PatternPage(fax::kFaxWidth, c.height, call * 16 + i));
      bitmaps.push_back(ToBitmap(pages.back(), c.y_dpi));
    }
    const std::string fax_file = env_ / ("call" + std::to_string(call) + ".fmf");
    fax::WriteFaxFile(fax_file, bitmaps);
    std::set<std::string> before = Received();
    fax::lines::SendReport report = Send(fax_file, *line);
    EXPECT_TRUE(report.outcome.success) << report.outcome.status << "; faxgetty: " << Status();
    EXPECT_EQ(report.outcome.status, "Sent " + std::to_string(c.pages) + " page(s)");
    EXPECT_EQ(report.outcome.pages_sent, c.pages);
    EXPECT_EQ(report.outcome.resolution, c.y_dpi > 100 ? "Fine" : "Standard");
    EXPECT_EQ(report.outcome.hangup_code, 0);
    EXPECT_EQ(report.outcome.remote_id, kHylaFaxIdent);
    EXPECT_EQ(report.outcome.speed, 14400);
    EXPECT_EQ(report.details.ecm, ecm.ecm);
    EXPECT_EQ(report.details.compression, ecm.compression);
    const std::string stored = NewFax(before);
    ASSERT_FALSE(stored.empty()) << "HylaFAX stored nothing";
    std::vector<test::ReadPage> got = test::ReadPages(stored);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.pages)) << stored;
    for (int i = 0; i < c.pages; ++i) {
      EXPECT_EQ(got[i].page.width, fax::kFaxWidth) << stored << " page " << i;
      EXPECT_EQ(got[i].page.height, c.height) << stored << " page " << i;
      EXPECT_NEAR(got[i].y_dpi, c.y_dpi, 2) << stored << " page " << i;
      EXPECT_EQ(test::DifferentDots(pages[i], got[i].page, 0), 0) << stored << " page " << i;
    }
  }
}

// faxgetty dies (SIGKILL, the port closes) once its session log has page 2
// of 5: the call must end as a failure that says how much was confirmed,
// never as sent.
TEST_P(HylaFaxReceives, AReceiverKilledAfterPageTwoEndsAsAnHonestFailure) {
  ASSERT_TRUE(StartFaxgetty(GetParam().ecm, 1)) << "faxgetty did not start";
  std::vector<fax::Bitmap> bitmaps;
  for (int i = 0; i < 5; ++i)
    bitmaps.push_back(ToBitmap(test::PatternPage(fax::kFaxWidth, 1100, 40 + i), 98));
  const std::string fax_file = env_ / "five.fmf";
  fax::WriteFaxFile(fax_file, bitmaps);
  const std::set<std::string> before = Received();
  const std::set<std::string> earlier_calls = SessionLogNames();
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done && SessionLogs(earlier_calls).find(", page 2 in ") == std::string::npos)
      std::this_thread::sleep_for(20ms);
    // HylaFAX logs the page as it starts its MCF: give the MCF time to go.
    std::this_thread::sleep_for(2500ms);
    faxgetty_->Kill();
  });
  auto line = OurLine(true);
  fax::lines::SendReport report = Send(fax_file, *line);
  const std::string status = Status();
  done = true;
  killer.join();
  EXPECT_FALSE(report.outcome.success) << report.outcome.status;
  EXPECT_TRUE(report.details.reached) << report.outcome.status << "; faxgetty: " << status;
  EXPECT_EQ(report.outcome.status.rfind("Failed: ", 0), 0u) << report.outcome.status;
  EXPECT_NE(report.outcome.hangup_code, 0);
  EXPECT_NE(report.outcome.status.find("confirmed " + std::to_string(report.outcome.pages_sent) +
                                       " of 5 page(s)"),
            std::string::npos)
      << report.outcome.status;
  EXPECT_GE(report.outcome.pages_sent, 2) << report.outcome.status;
  EXPECT_LT(report.outcome.pages_sent, 5) << report.outcome.status;
  EXPECT_EQ(report.details.ecm, GetParam().ecm);
  // Never more confirmed than HylaFAX kept.
  std::vector<std::string> stored;
  for (const std::string& file : Received())
    if (!before.count(file))
      stored.push_back(file);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_LE(report.outcome.pages_sent, TiffPages(stored[0]));
}

// faxgetty set never to answer (RingsBeforeAnswer 0): the modem gives up
// after its rings and the call fails saying so.
TEST_F(HylaFaxInterop, AReceiverThatNeverAnswersFailsAsNoAnswer) {
  ASSERT_TRUE(StartFaxgetty(true, 0)) << "faxgetty did not start";
  const std::string fax_file = env_ / "one.fmf";
  fax::WriteFaxFile(fax_file, {ToBitmap(test::PatternPage(fax::kFaxWidth, 300, 1), 98)});
  auto line = OurLine(true);
  fax::lines::SendReport report = Send(fax_file, *line);
  EXPECT_FALSE(report.outcome.success);
  EXPECT_EQ(report.outcome.status, "Failed: no answer (the modem answered NO ANSWER)");
  EXPECT_EQ(report.outcome.pages_sent, 0);
  EXPECT_FALSE(report.details.reached);
  EXPECT_EQ(pair_.Calls(), 0);
  EXPECT_TRUE(Received().empty());
}

class HylaFaxSends : public HylaFaxInterop, public ::testing::WithParamInterface<EcmCase> {};

// The whole server, its modem set to answer (without ECM: "noecm"): a fax
// that sendfax queues with HylaFAX (hfaxd, faxq, faxsend on its modem)
// lands in the received log with every column and its pages whole.
TEST_P(HylaFaxSends, AFaxFromHylaFaxLandsInTheReceivedLog) {
  const EcmCase& ecm = GetParam();
  ASSERT_TRUE(StartFaxgetty(ecm.ecm, 0)) << "faxgetty did not start";
  fs::create_directory(env_ / "lock");
  setenv("TELQUIN_LOCK_DIR", (env_ / "lock").c_str(), 1);
  setenv("TELQUIN_FAX_PORTS", pair_.path(0).c_str(), 1);
  {
    auto display = CreateFaxControl(FaxControlRole::kDisplay);
    int done = 0;
    display->OnConfigurationDone([&] { ++done; });
    display->AutoDetect();
    for (int waited = 0; done == 0 && waited < 300; ++waited) {
      pollfd ready{display->EventDescriptor(), POLLIN, 0};
      if (poll(&ready, 1, 100) == 1)
        display->ProcessEvents();
    }
    ASSERT_EQ(display->DeviceCount(), 1) << "the modem was not detected";
  }
  SetModemOptions(pair_.path(0), ecm.ecm ? "answer;rings=1" : "answer;rings=1;noecm");
  auto server = CreateFaxControl(FaxControlRole::kSend);
  server->StartQueueRunner();

  std::vector<test::Page> pages = {test::PatternPage(fax::kFaxWidth, 2200, 61),
                                   test::PatternPage(fax::kFaxWidth, 2200, 62)};
  test::WritePages(env_ / "pages.tif", pages, 204, 196);
  const std::set<std::string> earlier_calls = SessionLogNames();
  Child sendfax(
      {"sendfax", "-h", Env("HYLAFAX_HOST"), "-n", "-m", "-d", "5550100", env_ / "pages.tif"},
      env_ / "sendfax.log");
  ASSERT_EQ(sendfax.Wait(60s), 0) << test::ReadFile(env_ / "sendfax.log");

  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  checker->SetLog(kFaxLogReceived);
  for (int waited = 0; checker->LogEntries() == 0 && waited < 1800; ++waited) {
    std::this_thread::sleep_for(100ms);
    checker->SetLog(kFaxLogReceived);
  }
  // HylaFAX must count its job as done (faxq moves it to doneq, state 7).
  const std::string sent = test::ReadFile(env_ / "sendfax.log");
  const size_t id_at = sent.find("request id is ");
  const std::string job = id_at == std::string::npos
                              ? "sendfax named no job: " + sent
                              : HylaFaxJobState(std::to_string(atoi(sent.c_str() + id_at + 14)));
  server.reset();
  unsetenv("TELQUIN_FAX_PORTS");
  unsetenv("TELQUIN_LOCK_DIR");
  ASSERT_EQ(checker->LogEntries(), 1) << "nothing received; HylaFAX's logs:\n"
                                      << SessionLogs(earlier_calls);
  std::vector<std::string> row = checker->LogRow(0);
  ASSERT_EQ(row.size(), 22u);
  EXPECT_EQ(row[5], "Received");
  EXPECT_EQ(row[7], "2");      // pages
  EXPECT_EQ(row[11], "Fine");  // resolution
  EXPECT_EQ(row[13], "0");     // hang-up code
  EXPECT_EQ(row[16], kHylaFaxIdent);
  EXPECT_EQ(row[21], checker->LogFaxFile(0));
  std::vector<test::ReadPage> got = test::ReadPages(checker->LogFaxFile(0));
  ASSERT_EQ(got.size(), pages.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Without ECM a page ends where the carrier drops: HylaFAX stops right
    // after its RTC, and the last bits before the drop do not come through
    // the emulated modems, so a page may lose the row that the RTC's first
    // EOL closes. Nothing else may differ.
    const int missing = pages[i].height - got[i].page.height;
    EXPECT_GE(missing, 0) << "page " << i;
    EXPECT_LE(missing, ecm.ecm ? 0 : 1) << "page " << i;
    EXPECT_EQ(test::DifferentDots(TopRows(pages[i], got[i].page.height), got[i].page, 0), 0)
        << "page " << i;
  }
  if (HasFailure())
    fs::copy_file(checker->LogFaxFile(0),
                  spool_ + "/received-" + (ecm.ecm ? "ecm" : "noecm") + ".tif",
                  fs::copy_options::overwrite_existing);
  EXPECT_NE(job.find("state:7\n"), std::string::npos) << job;
  EXPECT_NE(job.find("\nstatus:\n"), std::string::npos) << job;
  // What HylaFAX says it sent.
  const std::string logs = SessionLogs(earlier_calls);
  EXPECT_NE(logs.find(std::string("2-D ") + (ecm.ecm ? "MMR" : "MR")), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(Ecm, HylaFaxReceives,
                         ::testing::Values(EcmCase{true, "MMR"}, EcmCase{false, "MR"}),
                         [](const auto& info) { return info.param.ecm ? "EcmOn" : "EcmOff"; });

INSTANTIATE_TEST_SUITE_P(Ecm, HylaFaxSends,
                         ::testing::Values(EcmCase{true, "MMR"}, EcmCase{false, "MR"}),
                         [](const auto& info) { return info.param.ecm ? "EcmOn" : "EcmOff"; });

}  // namespace
}  // namespace telquin

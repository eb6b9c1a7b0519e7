// Our fax calls against HylaFAX (its own T.30 and Class 1 driver): faxgetty
// answers on the far modem of an emulated modem pair, or faxq hands a job
// from sendfax to faxsend, which calls our line. It needs root and a private
// HylaFAX spool with faxq and hfaxd running: tests/interop/hylafax.sh sets
// that up and runs this program.

#include <gtest/gtest.h>
#include <poll.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

constexpr const char* kHylaFaxIdent = "HYLAFAX RECEIVER";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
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
    EXPECT_TRUE(report.outcome.success) << report.outcome.status;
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

INSTANTIATE_TEST_SUITE_P(Ecm, HylaFaxReceives,
                         ::testing::Values(EcmCase{true, "MMR"}, EcmCase{false, "MR"}),
                         [](const auto& info) { return info.param.ecm ? "EcmOn" : "EcmOff"; });

}  // namespace
}  // namespace telquin

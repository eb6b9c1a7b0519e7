// Sending through a Class 1 fax modem: the queue runner finds the modem by
// detection, dials it and runs T.30 over AT commands against spandsp's T.31
// modem emulator, whose line is answered by a fax terminal.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "emulated_modem.h"
#include "fax_control.h"
#include "lines/class1_line.h"
#include "modem.h"
#include "queue_runner.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;

class FaxClass1 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(env_ / "lock");
    setenv("TELQUIN_LOCK_DIR", (env_ / "lock").c_str(), 1);
    // A small page keeps the real-time call short; it is still a full
    // fax width once imported.
    page_ = test::PatternPage(1700, 240, 3);
    test::WritePages(env_ / "NOTE.TIF", {page_}, 200, 200);
  }
  void TearDown() override {
    unsetenv("TELQUIN_LOCK_DIR");
    unsetenv("TELQUIN_FAX_PORTS");
  }

  // Detection as the panel runs it; returns the device names.
  std::vector<std::string> Detect(const std::string& port) {
    setenv("TELQUIN_FAX_PORTS", port.c_str(), 1);
    auto display = CreateFaxControl(FaxControlRole::kDisplay);
    int done = 0;
    display->OnConfigurationDone([&] { ++done; });
    display->AutoDetect();
    for (int waited = 0; done == 0 && waited < 300; ++waited) {
      pollfd ready{display->EventDescriptor(), POLLIN, 0};
      if (poll(&ready, 1, 100) == 1)
        display->ProcessEvents();
    }
    std::vector<std::string> names;
    for (int16_t i = 0; i < display->DeviceCount(); ++i)
      names.push_back(display->Devices(i));
    return names;
  }

  int32_t Queue(FaxControl& control) {
    control.ImportFiles(env_ / "NOTE.FMF", env_ / "NOTE.TIF", 0);
    control.SetFaxCompany("Acme");
    control.SetFaxNumber("(555) 0199");
    control.SetFaxID("ORBISTON");
    control.SetFaxFiles(env_ / "NOTE.FMF");
    control.SendFax();
    return control.FaxLogID();
  }

  // The finished entry's log and row (-1 and nothing while unfinished).
  std::pair<int, std::vector<std::string>> WaitFinished(int32_t id,
                                                        std::chrono::seconds limit = 75s) {
    auto checker = CreateFaxControl(FaxControlRole::kCheck);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int16_t log : {kFaxLogCompleted, kFaxLogFailed}) {
        checker->SetLog(log);
        for (int32_t i = 0; i < checker->LogEntries(); ++i)
          if (checker->LogID(i) == id)
            return {log, checker->LogRow(i)};
      }
      std::this_thread::sleep_for(100ms);
    }
    return {-1, {}};
  }

  test::IsolatedEnv env_;
  test::Page page_;
};

TEST_F(FaxClass1, APageGoesOutThroughTheModemAndArrivesDotForDot) {
  test::EmulatedModem modem(test::EmulatedModem::Dial::kFaxAnswers, env_ / "far-end.tif");
  AddSoftwareLine();  // where a modem is, the test line must not take the fax
  std::vector<std::string> devices = Detect(modem.path());
  ASSERT_EQ(devices.size(), 2u) << "the emulator was not detected";
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  sender->SetDeviceInit(0, "ATZ");  // device 0: the modem, listed first
  // Another program has the port: the fax waits and says why.
  const std::string lock = fax::UucpLockPath(modem.path());
  test::WriteFile(lock, std::to_string(getppid()) + "\n");
  int32_t id = Queue(*sender);
  sender->StartQueueRunner();
  std::this_thread::sleep_for(1500ms);
  {
    auto checker = CreateFaxControl(FaxControlRole::kCheck);
    checker->SetLog(kFaxLogPending);
    ASSERT_EQ(checker->LogEntries(), 1);
    EXPECT_EQ(checker->LogStatus(0).rfind("Waiting for a free fax modem", 0), 0u)
        << checker->LogStatus(0);
    EXPECT_TRUE(modem.Dialled().empty());
  }
  std::filesystem::remove(lock);

  auto [log, row] = WaitFinished(id);
  ASSERT_EQ(log, kFaxLogCompleted) << (row.empty() ? "still not finished" : row[5]);
  EXPECT_EQ(row[5], "Sent 1 page(s)");
  EXPECT_EQ(row[8], "1");  // pages sent
  EXPECT_GE(std::stoi(row[10]), 9600) << "speed";
  EXPECT_EQ(row[11], "Fine");
  EXPECT_EQ(row[13], "0");  // hang-up code: normal
  EXPECT_EQ(row[16], "EMULATED FAR END");
  EXPECT_EQ(row[17], devices[0]);

  // The init string went out before the switch to fax class 1, and the
  // number was dialled without its punctuation.
  EXPECT_EQ(modem.Dialled(), "5550199");
  std::string before = modem.TextBeforeDial();
  size_t init = before.find("ATZ\r");
  size_t fclass = before.find("AT+FCLASS=1\r");
  ASSERT_NE(init, std::string::npos) << before;
  ASSERT_NE(fclass, std::string::npos) << before;
  EXPECT_LT(init, fclass);

  // The far end got the page whole; the host hung up and freed the port.
  for (int waited = 0; modem.FarEndCompletion() < 0 && waited < 100; ++waited)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(modem.FarEndCompletion(), 0);
  EXPECT_EQ(modem.FarEndPages(), 1);
  EXPECT_TRUE(modem.HungUp());
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  checker->SetLog(kFaxLogReceived);
  EXPECT_EQ(checker->LogEntries(), 0);  // nothing went over the software line
  std::vector<test::ReadPage> got = test::ReadPages(env_ / "far-end.tif");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].page.width, 1728);
  EXPECT_EQ(test::DifferentDots(page_, got[0].page, 14), 0);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(FaxClass1, ADialTheModemRefusesEndsFailedWithItsAnswer) {
  struct Case {
    test::EmulatedModem::Dial dial;
    const char* answer;
  };
  const Case cases[] = {{test::EmulatedModem::Dial::kBusy, "BUSY"},
                        {test::EmulatedModem::Dial::kNoCarrier, "NO CARRIER"}};
  for (const Case& c : cases) {
    test::IsolatedEnv env;  // a store of its own for each case
    test::WritePages(env / "NOTE.TIF", {page_}, 200, 200);
    test::EmulatedModem modem(c.dial, env / "far-end.tif");
    ASSERT_EQ(Detect(modem.path()).size(), 1u) << c.answer;
    auto sender = CreateFaxControl(FaxControlRole::kSend);
    sender->SetDeviceInit(0, "ATS7=3");  // wait 3 s for the far end's carrier
    sender->ImportFiles(env / "NOTE.FMF", env / "NOTE.TIF", 0);
    sender->SetFaxNumber("555-0100");
    sender->SetFaxFiles(env / "NOTE.FMF");
    sender->SendFax();
    int32_t id = sender->FaxLogID();
    sender->StartQueueRunner();
    auto [log, row] = WaitFinished(id, 30s);
    ASSERT_EQ(log, kFaxLogFailed) << c.answer;
    EXPECT_EQ(row[5].rfind("Failed: ", 0), 0u) << row[5];
    EXPECT_NE(row[5].find(std::string("answered ") + c.answer), std::string::npos) << row[5];
    EXPECT_EQ(row[8], "0");  // nothing sent
    EXPECT_EQ(modem.Dialled(), "5550100");
    EXPECT_EQ(modem.FarEndCompletion(), -1);  // no far end ever answered
  }
}

TEST_F(FaxClass1, AModemThatVanishesMidCallFailsTheFaxOnce) {
  auto modem = std::make_unique<test::EmulatedModem>(test::EmulatedModem::Dial::kFaxAnswers,
                                                     env_ / "far-end.tif");
  std::string port = modem->path();
  ASSERT_EQ(Detect(port).size(), 1u);
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  int32_t id = Queue(*sender);
  sender->StartQueueRunner();
  for (int waited = 0; modem->Dialled().empty() && waited < 200; ++waited)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(modem->Dialled().empty());
  std::this_thread::sleep_for(3s);  // into the exchange of frames
  modem.reset();                    // unplugged

  auto [log, row] = WaitFinished(id, 30s);
  ASSERT_EQ(log, kFaxLogFailed) << (row.empty() ? "still not finished" : row[5]);
  EXPECT_NE(row[5].find("lost the fax modem on " + port), std::string::npos) << row[5];
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  for (int16_t other : {kFaxLogPending, kFaxLogSending, kFaxLogCompleted}) {
    checker->SetLog(other);
    EXPECT_EQ(checker->LogEntries(), 0) << "log " << other;
  }
  EXPECT_FALSE(std::filesystem::exists(fax::UucpLockPath(port)));
}

TEST_F(FaxClass1, AStopMidCallHangsUpAndFailsTheFaxWithoutARetry) {
  test::EmulatedModem modem(test::EmulatedModem::Dial::kFaxAnswers, env_ / "far-end.tif");
  ASSERT_EQ(Detect(modem.path()).size(), 1u);
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  sender->SetFaxRetries(2);
  int32_t id = Queue(*sender);
  sender->StartQueueRunner();
  for (int waited = 0; modem.Dialled().empty() && waited < 200; ++waited)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(modem.Dialled().empty());
  std::this_thread::sleep_for(2s);
  auto stop_started = std::chrono::steady_clock::now();
  sender.reset();  // the server stops
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 10s);

  auto [log, row] = WaitFinished(id, 5s);
  ASSERT_EQ(log, kFaxLogFailed);
  EXPECT_EQ(row[5], fax::kInterruptedStatus);
  EXPECT_EQ(row[6], "0");  // no retry counted or planned
  EXPECT_TRUE(modem.HungUp());
  EXPECT_FALSE(std::filesystem::exists(fax::UucpLockPath(modem.path())));
}

TEST_F(FaxClass1, DialStringKeepsDigitsAndDialModifiersOnly) {
  EXPECT_EQ(fax::lines::DialString("(555) 0199"), "5550199");
  EXPECT_EQ(fax::lines::DialString("+49-30 1234.5"), "+493012345");
  EXPECT_EQ(fax::lines::DialString("9w,555*1#p2t"), "9W,555*1#P2T");
  EXPECT_EQ(fax::lines::DialString(" -(). "), "");
}

}  // namespace
}  // namespace telquin

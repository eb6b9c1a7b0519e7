// The road of a fax on a real server process over the software line: a job
// written as a business program writes it, followed to "Done".
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fax_control.h"
#include "ini.h"
#include "settings.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// Runs TelquinSrv to its end, or starts it in the background.
int RunServer(const std::vector<std::string>& args, pid_t* background = nullptr) {
  if (background == nullptr)
    return test::RunProgram("TelquinSrv", args);
  *background = test::StartProgram("TelquinSrv", args);
  return *background > 0 ? 0 : -1;
}

class FaxRoadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    WriteSetting("RunInfo", "Run Directory", run_);
    setenv("TELQUIN_TICK_MS", "100", 1);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      int status = 0;
      waitpid(server_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    unsetenv("TELQUIN_TICK_MS");
  }
  std::string Key(const std::string& key) {
    return ReadIni(run_ + "/INV.FXI", "Info", key, "<absent>");
  }
  // Waits up to 60 s for a job key to take a value.
  bool WaitFor(const std::string& key, const std::string& value) {
    for (int i = 0; i < 600; ++i) {
      if (Key(key) == value)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Starts the server and carries INV from "Send" to "Done" as its creator would.
  void SendAndCheck(const std::vector<test::Page>& pages) {
    test::WritePages(run_ + "/INV.TIF", pages, 200, 200);
    test::WriteFile(run_ + "/INV.FXI",
                    "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=5551234\r\n"
                    "CompanyName=Orbiston\r\nJob=Send\r\n");
    ASSERT_EQ(RunServer({}, &server_), 0);
    ASSERT_TRUE(WaitFor("Status", "Sending"));
    EXPECT_EQ(Key("Job"), "<absent>");
    WriteIni(run_ + "/INV.FXI", "Info", "Job", "Check");
    ASSERT_TRUE(WaitFor("Job", "Done")) << "Status: " << Key("Status");
  }

  test::IsolatedEnv env_;
  std::string run_;
  pid_t server_ = -1;
};

TEST_F(FaxRoadProcess, SendCheckDoneOverTheSoftwareLine) {
  ASSERT_EQ(RunServer({"--add-device", "softline"}), 0);
  std::vector<test::Page> pages = {test::PatternPage(1700, 2200, 1),
                                   test::PatternPage(1700, 2200, 2)};
  SendAndCheck(pages);
  EXPECT_EQ(Key("Status"), "Complete");

  // The scan clears the received log once nothing is under way; the image
  // stays in the spool folder.
  std::vector<std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(FaxSpoolFolder()))
    if (entry.path().filename().string().rfind("out-", 0) != 0)
      images.push_back(entry.path());
  ASSERT_EQ(images.size(), 1u);
  auto received = test::ReadPages(images[0]);
  ASSERT_EQ(received.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(received[i].page.width, 1728);
    // 1700 dots centred in the 1728 of a fax line.
    EXPECT_EQ(test::DifferentDots(pages[i], received[i].page, 14), 0) << "page " << i + 1;
  }
}

TEST_F(FaxRoadProcess, LineThatDoesNotAnswerEndsTheJobWithTheFailure) {
  ASSERT_EQ(RunServer({"--add-device", "softline:noanswer"}), 0);
  SendAndCheck({test::PatternPage(1700, 2200, 3)});
  EXPECT_NE(Key("Status"), "Complete");
  EXPECT_NE(Key("Status"), "<absent>");
  auto fax = CreateFaxControl(FaxControlRole::kDisplay);
  fax->SetLog(kFaxLogFailed);
  ASSERT_EQ(fax->LogEntries(), 1);
  EXPECT_EQ(fax->LogStatus(0), Key("Status"));
}

TEST_F(FaxRoadProcess, UnknownDeviceIsRefused) {
  EXPECT_EQ(RunServer({"--add-device", "modem"}), 2);
  EXPECT_EQ(RunServer({"--add-device", "softline", "--add-device", "softline:pace=0"}), 1);
}

TEST_F(FaxRoadProcess, EachAddedSoftwareLineIsALineOfItsOwn) {
  ASSERT_EQ(RunServer({"--add-device", "softline:pace=5", "--add-device", "softline:pace=5",
                       "--add-device", "softline"}),
            0);
  auto fax = CreateFaxControl(FaxControlRole::kDisplay);
  ASSERT_EQ(fax->DeviceCount(), 3);
  EXPECT_EQ(fax->Devices(0), "Software line");
  EXPECT_EQ(fax->Devices(1), "Software line 2");
  EXPECT_EQ(fax->Devices(2), "Software line 3");
  // Given again, the lines are the ones named now.
  ASSERT_EQ(RunServer({"--add-device", "softline"}), 0);
  EXPECT_EQ(fax->DeviceCount(), 1);
}

TEST_F(FaxRoadProcess, AStopDuringACallEndsTheServerAndTheFaxIsNotSentAgain) {
  // At the line's own pace a call takes tens of seconds.
  ASSERT_EQ(RunServer({"--add-device", "softline:pace=1"}), 0);
  test::WritePages(run_ + "/INV.TIF", {test::PatternPage(1700, 2200, 4)}, 200, 200);
  test::WriteFile(run_ + "/INV.FXI", "[Info]\r\nToFaxNo=5551234\r\nJob=Send\r\n");
  ASSERT_EQ(RunServer({}, &server_), 0);
  ASSERT_TRUE(WaitFor("Status", "Sending"));
  auto fax = CreateFaxControl(FaxControlRole::kDisplay);
  bool in_call = false;
  for (int i = 0; i < 300 && !in_call; ++i) {
    fax->SetLog(kFaxLogSending);
    in_call = fax->LogEntries() == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(in_call);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto asked = std::chrono::steady_clock::now();
  kill(server_, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(server_, &status, 0), server_);
  server_ = -1;
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(took, std::chrono::seconds(2)) << "the call ran on after the stop";

  fax->SetLog(kFaxLogFailed);
  ASSERT_EQ(fax->LogEntries(), 1);
  EXPECT_NE(fax->LogStatus(0).find("stopped during this call"), std::string::npos)
      << fax->LogStatus(0);
  // The next start sends nothing again.
  ASSERT_EQ(RunServer({"--ticks", "3"}), 0);
  fax->SetLog(kFaxLogFailed);
  EXPECT_EQ(fax->LogEntries(), 1);
  for (int16_t log : {kFaxLogPending, kFaxLogSending, kFaxLogCompleted}) {
    fax->SetLog(log);
    EXPECT_EQ(fax->LogEntries(), 0) << log;
  }
}

}  // namespace
}  // namespace telquin

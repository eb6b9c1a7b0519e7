// The road of a fax on a real server process over the software line: a job
// written as a business program writes it, followed to "Done".
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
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

  // The received fax stays in the received log (it is kept for its
  // retention period, not cleared with the finished faxes), its image in
  // the spool folder.
  auto check = CreateFaxControl(FaxControlRole::kDisplay);
  check->SetLog(kFaxLogReceived);
  EXPECT_EQ(check->LogEntries(), 1);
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

// A job whose page file is missing fails at every tick (and stays at
// "Send"): 120 ticks, ten minutes at the 5 s tick, scaled down a
// thousandfold with the interval of the short entries, leave one report and
// a few short entries; once the page file is there, the fax is queued and
// the log says the failure has ended.
TEST_F(FaxRoadProcess, AJobFailingAtEveryTickLeavesAHandfulOfEntries) {
  ASSERT_EQ(RunServer({"--add-device", "softline"}), 0);
  setenv("TELQUIN_TICK_MS", "5", 1);
  setenv("TELQUIN_REPORT_REPEAT_MS", "60", 1);
  test::WriteFile(run_ + "/INV.FXI", "[Info]\r\nToCompany=Acme\r\nToFaxNo=5551234\r\nJob=Send\r\n");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunServer({"--ticks", "120"}), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(Key("Job"), "Send");
  auto about_job = [&] {
    std::vector<std::string> entries;
    if (!std::filesystem::exists(env_ / "home/Telquin.log"))
      return entries;
    for (const std::string& entry : test::LogEntries(env_ / "home/Telquin.log"))
      if (entry.find("INV") != std::string::npos)
        entries.push_back(entry);
    return entries;
  };
  std::vector<std::string> entries = about_job();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind("Importing fax INV", 0), 0u) << entries[0];
  EXPECT_NE(entries[1].find("An error has occured in SendFax"), std::string::npos) << entries[1];
  for (size_t i = 2; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].rfind("Still failing: SendFax for INV: the same error ", 0), 0u)
        << entries[i];
  // Short entries at 60, 180, 420, 900 ms ... of the run's own time.
  EXPECT_LE(entries.size(), 6u) << "in " << seconds << " s";

  // Mended while it runs: queued, and said so once.
  std::filesystem::remove(env_ / "home/Telquin.log");
  pid_t server = -1;
  ASSERT_EQ(RunServer({"--ticks", "100000"}, &server), 0);
  server_ = server;
  auto still_failing = [&] {
    for (const std::string& entry : about_job())
      if (entry.rfind("Still failing", 0) == 0)
        return true;
    return false;
  };
  for (int i = 0; i < 1000 && !still_failing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(still_failing());
  // Whole at once: a half-written page file would be an error of its own.
  test::WritePages(env_ / "INV.TIF", {test::PatternPage(1700, 200, 1)}, 200, 200);
  std::filesystem::rename(env_ / "INV.TIF", run_ + "/INV.TIF");
  ASSERT_TRUE(WaitFor("Status", "Sending"));
  kill(server_, SIGTERM);
  test::WaitExit(server_);
  server_ = -1;
  unsetenv("TELQUIN_REPORT_REPEAT_MS");
  entries = about_job();
  int cleared = 0, sending = 0;
  for (const std::string& entry : entries) {
    cleared += entry.rfind("No longer failing: SendFax for INV, after the same error ", 0) == 0;
    sending += entry.rfind("Sending fax INV to Acme at fax# 5551234", 0) == 0;
  }
  EXPECT_EQ(sending, 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(
      std::count_if(entries.begin(), entries.end(),
                    [](const std::string& e) { return e.rfind("Importing fax INV", 0) == 0; }),
      2)
      << "the first try and the one that worked; " << ::testing::PrintToString(entries);
}

// Longer than the half hour of line time a call once had at most: 200
// pages of text whose line time adds up to about an hour.
TEST_F(FaxRoadProcess, ALongTextFaxArrivesWhole) {
  constexpr int kPages = 200;
  ASSERT_EQ(RunServer({"--add-device", "softline"}), 0);
  std::string text;
  for (int page = 1; page <= kPages; ++page) {
    for (int line = 1; line <= 10; ++line) {
      for (int column = 0; column < 80; ++column)
        text += static_cast<char>(33 + (page * 31 + line * 7 + column * 13) % 94);
      text += "\r\n";
    }
    if (page < kPages)
      text += "\f";
  }
  test::WriteFile(run_ + "/INV.TXT", text);
  test::WriteFile(run_ + "/INV.FXI",
                  "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=5551234\r\n"
                  "CompanyName=Orbiston\r\nJob=Save\r\n");
  ASSERT_EQ(RunServer({}, &server_), 0);
  // Converted: Job and Status are empty (read as absent).
  ASSERT_TRUE(WaitFor("Job", "<absent>")) << "Status: " << Key("Status");
  WriteIni(run_ + "/INV.FXI", "Info", "Job", "Send");
  ASSERT_TRUE(WaitFor("Status", "Sending")) << "Status: " << Key("Status");
  WriteIni(run_ + "/INV.FXI", "Info", "Job", "Check");
  bool done = false;
  for (int i = 0; i < 5 && !done; ++i)
    done = WaitFor("Job", "Done");
  ASSERT_TRUE(done) << "Status: " << Key("Status");
  EXPECT_EQ(Key("Status"), "Complete");
  auto fax = CreateFaxControl(FaxControlRole::kDisplay);
  fax->SetLog(kFaxLogCompleted);
  ASSERT_EQ(fax->LogEntries(), 1);
  const std::vector<std::string> row = fax->LogRow(0);
  EXPECT_EQ(row[7], std::to_string(kPages));              // Pages
  EXPECT_EQ(row[8], std::to_string(kPages));              // PagesSent
  EXPECT_GT(std::stoi(row[12]), 1800) << "line seconds";  // Duration

  std::vector<std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(FaxSpoolFolder()))
    if (entry.path().filename().string().rfind("out-", 0) != 0)
      images.push_back(entry.path());
  ASSERT_EQ(images.size(), 1u);
  TIFF* received = TIFFOpen(images[0].c_str(), "r");
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(received), static_cast<tdir_t>(kPages));
  TIFFClose(received);
}

// A stop asked for while a long page file is imported ends the server at
// once; the job stays at "Send", so the next start imports it again.
TEST_F(FaxRoadProcess, AStopDuringAnImportEndsTheServerAndKeepsTheJob) {
  // 4000 short pages: writing them is quick, importing them takes a while.
  test::WritePages(run_ + "/ONE.TIF", {test::PatternPage(1700, 200, 1)}, 200, 200);
  {
    TIFF* one = TIFFOpen((run_ + "/ONE.TIF").c_str(), "r");
    ASSERT_NE(one, nullptr);
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFRawStripSize(one, 0)));
    TIFFReadRawStrip(one, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    TIFFClose(one);
    TIFF* tiff = TIFFOpen((run_ + "/INV.TIF").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (int page = 0; page < 4000; ++page) {
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 1700u);
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 200u);
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 200u);
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 200.0F);
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 200.0F);
      TIFFWriteRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
      TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
  }
  test::WriteFile(run_ + "/INV.FXI",
                  "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo=5551234\r\n"
                  "CompanyName=Orbiston\r\nJob=Send\r\n");
  ASSERT_EQ(RunServer({}, &server_), 0);
  // The import has begun once its temporary fax file is there.
  bool importing = false;
  for (int i = 0; i < 1000 && !importing; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(run_))
      importing = importing || entry.path().filename().string().rfind("INV.FMF.tmp", 0) == 0;
    if (!importing)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(importing);
  const auto asked = std::chrono::steady_clock::now();
  kill(server_, SIGTERM);
  int status = 0;
  waitpid(server_, &status, 0);
  const auto took = std::chrono::steady_clock::now() - asked;
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Key("Job"), "Send");
  EXPECT_EQ(Key("FaxID"), "<absent>");
  for (const auto& entry : std::filesystem::directory_iterator(run_))
    EXPECT_EQ(entry.path().filename().string().rfind("INV.FMF", 0), std::string::npos)
        << entry.path() << " left behind";
  const std::vector<std::string> log = test::LogEntries(env_ / "home/Telquin.log");
  bool reported = false;
  for (const std::string& entry : log)
    reported = reported || entry.find("was stopped at page") != std::string::npos;
  EXPECT_TRUE(reported) << "no report of the stopped import";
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

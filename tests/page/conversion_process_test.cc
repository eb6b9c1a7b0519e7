// TelquinSrv as a process converting jobs that business programs and the
// panel leave in the run directory.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "ini.h"
#include "log_reading.h"
#include "page_test_util.h"
#include "settings.h"
#include "test_env.h"

namespace telquin {
namespace {

int RunServer(const std::vector<std::string>& args) {
  return test::RunProgram("TelquinSrv", args);
}

TEST(ConversionProcess, TheServerConvertsSavedJobsInOneTick) {
  test::IsolatedEnv env;
  const std::string run = env / "run";
  std::filesystem::create_directories(run);
  WriteSetting("RunInfo", "Run Directory", run);
  WriteSetting("Control", "StopTimer", false);

  // A business program: the document, then the job file with its state last
  // (in its own spelling of the names).
  test::WriteFile(run + "/INVOICE1.TXT", "INVOICE 1\r\nTotal 100.00\r\n\fPage two\r\n");
  test::WriteFile(run + "/INVOICE1.FXI",
                  "[INFO]\r\nToName=Ann\r\nToFaxNo=5551234\r\nleft=.5\r\njob=Save\r\n");
  // A job whose document never came.
  test::WriteFile(run + "/LOST.FXI", "[Info]\r\nJob=Save\r\n");
  // The panel's test job.
  test::WriteFile(run + "/TelquinTest.TXT", "01 3456789|\r\n02 3456789|\r\n\r\n");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ToFaxNo", "5551234"}, {"Priority", "10"}, {"Overlayname", ""}, {"Job", "Save"}})
    WriteIni(run + "/TelquinTest.FXI", "Info", key, value);

  setenv("TELQUIN_TICK_MS", "50", 1);
  EXPECT_EQ(RunServer({"--ticks", "1"}), 0);
  unsetenv("TELQUIN_TICK_MS");

  auto key = [&](const std::string& job, const std::string& name) {
    return ReadIni(run + "/" + job + ".FXI", "Info", name, "<missing>");
  };
  EXPECT_EQ(key("INVOICE1", "Job"), "<missing>");
  EXPECT_EQ(key("INVOICE1", "Status"), "<missing>");
  const auto pages = test::ReadPages(run + "/INVOICE1.TIF");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_GE(pages[0].Ink().left, 100);  // left=.5 from the job file
  EXPECT_EQ(key("LOST", "Job"), "Error");
  EXPECT_EQ(key("LOST", "Status"), "Can't find text file");
  EXPECT_FALSE(std::filesystem::exists(run + "/LOST.TIF"));
  EXPECT_EQ(key("TelquinTest", "Job"), "Send");
  EXPECT_EQ(test::ReadPages(run + "/TelquinTest.TIF").size(), 1u);
}

// A job whose overlay is missing stays at "Save" and fails at every scan:
// 120 ticks (ten minutes at the 5 s tick, scaled down a thousandfold with
// the interval of the short entries) leave its reports once and a few
// short entries; without the overlay the job then converts.
TEST(ConversionProcess, AConversionFailingAtEveryTickIsReportedOnce) {
  test::IsolatedEnv env;
  const std::string run = env / "run";
  std::filesystem::create_directories(run);
  WriteSetting("RunInfo", "Run Directory", run);
  test::WriteFile(run + "/INV.TXT", "INVOICE 1\r\n");
  test::WriteFile(run + "/INV.FXI",
                  "[Info]\r\nToFaxNo=5551234\r\nOverlayName=NOPE.TIF\r\nJob=Save\r\n");
  setenv("TELQUIN_TICK_MS", "5", 1);
  setenv("TELQUIN_REPORT_REPEAT_MS", "60", 1);
  EXPECT_EQ(RunServer({"--ticks", "120"}), 0);
  unsetenv("TELQUIN_TICK_MS");
  unsetenv("TELQUIN_REPORT_REPEAT_MS");
  EXPECT_EQ(ReadIni(run + "/INV.FXI", "Info", "Job", ""), "Save");
  int reports = 0, still = 0, other = 0;
  for (const std::string& entry : test::LogEntries(env / "home/Telquin.log")) {
    if (entry.find("An error has occured in SaveFax") != std::string::npos)
      ++reports;
    else if (entry.rfind("Still failing: SaveFax for INV: the same error ", 0) == 0)
      ++still;
    else if (entry.rfind("Telquin Service", 0) != 0)
      ++other;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_GE(still, 1);
  EXPECT_LE(still, 4);
  EXPECT_LE(other, 2) << "the overlay's own report, once";
  WriteIni(run + "/INV.FXI", "Info", "OverlayName", "");
  EXPECT_EQ(RunServer({"--ticks", "1"}), 0);
  EXPECT_EQ(ReadIni(run + "/INV.FXI", "Info", "Job", "<missing>"), "<missing>");
  EXPECT_EQ(test::ReadPages(run + "/INV.TIF").size(), 1u);
}

}  // namespace
}  // namespace telquin

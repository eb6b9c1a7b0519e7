// TelquinSrv as a process converting jobs that business programs and the
// panel leave in the run directory.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "ini.h"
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

}  // namespace
}  // namespace telquin

// Reports of a step that fails the same way at every tick, on a clock the
// test moves: written once, then short entries at doubling intervals.
#include "repeated_reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace telquin {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RepeatedReports::Clock clock() {
    return [this] { return now; };
  }
};

// What one failure every 5 s for `seconds` writes (the server's defaults:
// a 5 s tick and a first interval of one minute).
std::vector<std::string> FailEveryTick(RepeatedReports& reports, FakeClock& time, int seconds,
                                       const std::string& report) {
  std::vector<std::string> written;
  for (int t = 0; t < seconds; t += 5) {
    if (std::string entry = reports.Filter("SendFax\nJ1", "SendFax for J1", report); !entry.empty())
      written.push_back(entry);
    time.now += 5s;
  }
  return written;
}

TEST(RepeatedReports, TenMinutesOfTheSameErrorAreOneReportAndThreeShortEntries) {
  FakeClock time;
  RepeatedReports reports(time.clock(), 60s);
  const std::string report = "An error has occured in SendFax\r\nError # 53 - File not found";
  const auto written = FailEveryTick(reports, time, 600, report);
  // At 0, then 60, 180 and 420 seconds (the next would be at 900).
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], report);
  EXPECT_EQ(
      written[1].rfind("Still failing: SendFax for J1: the same error 12 times more since ", 0), 0u)
      << written[1];
  EXPECT_NE(written[2].find("the same error 24 times more"), std::string::npos) << written[2];
  EXPECT_NE(written[2].find("(first reported at "), std::string::npos) << written[2];
  EXPECT_NE(written[3].find("the same error 48 times more"), std::string::npos) << written[3];
  // A day of it stays a few dozen entries: the interval stops growing at
  // 64 minutes.
  const auto day = FailEveryTick(reports, time, 86400, report);
  EXPECT_LE(day.size(), 26u);
  EXPECT_GE(day.size(), 20u);
}

TEST(RepeatedReports, AChangedErrorIsWrittenInFullAndAClearedOneIsSaidOnce) {
  FakeClock time;
  RepeatedReports reports(time.clock(), 60s);
  EXPECT_EQ(reports.Filter("k", "SendFax for J1", "A"), "A");
  EXPECT_TRUE(reports.Repeating("k"));
  time.now += 5s;
  EXPECT_EQ(reports.Filter("k", "SendFax for J1", "A"), "");
  time.now += 5s;
  EXPECT_EQ(reports.Filter("k", "SendFax for J1", "B"), "B") << "changed: in full";
  time.now += 5s;
  EXPECT_EQ(reports.Filter("other", "ClearLog", "B"), "B") << "each step on its own";
  EXPECT_EQ(reports.Filter("k", "SendFax for J1", "B"), "");
  EXPECT_EQ(reports.Filter("k", "SendFax for J1", "B"), "");
  const std::string cleared = reports.Cleared("k");
  EXPECT_EQ(cleared.rfind("No longer failing: SendFax for J1, after the same error 2 times more "
                          "since its report at ",
                          0),
            0u)
      << cleared;
  EXPECT_FALSE(reports.Repeating("k"));
  EXPECT_EQ(reports.Cleared("k"), "");
  // Back again after it worked: a new report, in full.
  EXPECT_EQ(reports.Filter("k", "SendFax for J1", "B"), "B");
  // Cleared straight after its one report: nothing more to say.
  EXPECT_EQ(reports.Cleared("k"), "");
}

}  // namespace
}  // namespace telquin

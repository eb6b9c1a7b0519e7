#include "scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "ini.h"
#include "job_file.h"
#include "log_reading.h"
#include "message_log.h"
#include "server_log.h"
#include "settings.h"
#include "test_env.h"

namespace telquin {
namespace {

// Records what the scan asks of the job procedures.
class RecordingProcedures : public DocumentConversion, public FaxRoad {
 public:
  void SaveFax() override {
    LetEventsRun();
    calls.push_back("SaveFax " + CurrentJob().job_name);
  }
  void SendFax() override { calls.push_back("SendFax " + CurrentJob().job_name); }
  std::optional<FaxStatus> GetFaxStatus() override {
    calls.push_back("GetFaxStatus " + CurrentJob().job_name);
    auto found = statuses.find(CurrentJob().job_name);
    if (found == statuses.end())
      return std::nullopt;
    return found->second;
  }
  void ClearLog(const std::string& fax_ids) override {
    calls.push_back("ClearLog " + fax_ids);
    if (between_passes)
      between_passes();
  }
  int32_t SubmittedFaxId(const JobFileSnapshot& file) override {
    auto found = submitted.find(CurrentJob().job_name);
    return found != submitted.end() && IniValue(file.bytes, "Info", "Job", "") == "Send"
               ? found->second
               : 0;
  }

  void UseAnswerFaxId(const std::string& fax_id) override { answer_ids.push_back(fax_id); }

  std::vector<std::string> calls;
  std::vector<std::string> answer_ids;
  std::map<std::string, FaxStatus> statuses;
  std::map<std::string, int32_t> submitted;  // faxes queued before a crash, by job
  std::function<void()> between_passes;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    WriteSetting("RunInfo", "Run Directory", run_);
    WriteSetting("Control", "DetailedLogging", true);
    ASSERT_TRUE(OpenMessageFile());
  }

  void Job(const std::string& name, const std::string& text) {
    test::WriteFile(run_ + "/" + name, text);
  }
  std::string Key(const std::string& file, const std::string& key) {
    return ReadIni(run_ + "/" + file, "Info", key, "<absent>");
  }
  std::vector<std::string> Log() { return test::LogEntries(MessageLogPath(env_ / "home")); }
  void Tick() { scanner_.tmrMain_Timer(); }

  test::IsolatedEnv env_;
  std::string run_;
  RecordingProcedures procedures_;
  bool keep_going_ = true;
  Scanner scanner_{procedures_, procedures_, [this] { return keep_going_; }};
};

TEST_F(ScanTest, EmptyDirectoryLogsTheStepsAndStillClearsTheFaxLog) {
  Tick();
  EXPECT_EQ(procedures_.calls, std::vector<std::string>{"ClearLog "});
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Check directory '" + run_ + "'", "Search for '" + run_ + "/*.FXI'",
                       // The record pads with blanks, so the trailing blank reads back trimmed.
                       "Check through FXI files", "Clear Fax Log for"}));
}

TEST_F(ScanTest, DispatchesOnTheExactJobValueAndBuildsTheFaxIdList) {
  Job("A.FXI", "[Info]\nJob=Save\n");
  Job("B.fxi", "[info]\r\njob = Send\r\nFaxID=12\r\n");
  Job("C.FXI", "[Info]\nJob=save\n");
  Job("D.FXI", "[Info]\nJob=Done\nFaxID=15\n");
  Job("E.FXI", "\x01\x02garbage without a section\xff");
  Job("F.TXT", "[Info]\nJob=Save\n");
  std::filesystem::create_directories(run_ + "/G.FXI");
  Tick();
  auto& calls = procedures_.calls;
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls[0] == "ClearLog |12||15|" || calls[0] == "ClearLog |15||12|") << calls[0];
  std::vector<std::string> jobs(calls.begin() + 1, calls.end());
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::string>{"SaveFax A", "SendFax B"}));
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Save 'A'"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Job = 'save' to send"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Found file 'B.fxi'"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "Found file 'G.FXI'"), log.end());
}

// A fax queued for a job whose ID a crash kept from its file keeps its
// log entry; the job's own FaxID (of an earlier fax) does too.
TEST_F(ScanTest, AFaxQueuedBeforeACrashIsInTheFaxIdList) {
  Job("Q.FXI", "[Info]\nJob=Send\nFaxID=4\n");
  Job("R.FXI", "[Info]\nJob=Done\n");
  procedures_.submitted["Q"] = 33;
  procedures_.submitted["R"] = 34;  // not at "Send": not asked for
  Tick();
  ASSERT_FALSE(procedures_.calls.empty());
  EXPECT_EQ(procedures_.calls[0], "ClearLog |4||33|");
}

// A business program may write its job file between the two passes: the
// second pass acts on the file as it is then, however it was written.
TEST_F(ScanTest, AJobWrittenBetweenThePassesIsTakenAsItIsThen) {
  Job("A.FXI", "[Info]\nJob=Done\n");  // becomes Save in place, same size
  Job("B.FXI", "[Info]\nJob=Save\n");  // becomes Done in place, same size
  Job("C.FXI", "[Info]\nJob=Send\n");  // replaced by a Check
  Job("D.FXI", "[Info]\nJob=Save\n");  // removed
  Job("E.FXI", "[Info]\nJob=Save\n");  // left alone
  Job("F.FXI", "[Info]\nJob=Done\n");  // made Save by the server's own update
  procedures_.between_passes = [this] {
    for (const char* name : {"A.FXI", "B.FXI"}) {
      std::fstream file(run_ + "/" + name, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(11);
      file << (name[0] == 'A' ? "Save" : "Done");
    }
    Job("C.new", "[Info]\nJob=Check\nFaxID=8\n");
    std::filesystem::rename(run_ + "/C.new", run_ + "/C.FXI");
    std::filesystem::remove(run_ + "/D.FXI");
    SetJobContext(run_, "F.FXI");
    WriteJobKeys({{"Job", "Save"}});
  };
  Tick();
  std::vector<std::string> jobs(procedures_.calls.begin() + 1, procedures_.calls.end());
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs,
            (std::vector<std::string>{"GetFaxStatus C", "SaveFax A", "SaveFax E", "SaveFax F"}));
  EXPECT_EQ(procedures_.calls[0], "ClearLog ");
}

TEST_F(ScanTest, CheckWritesTheStatusAndEndsFinishedFaxes) {
  Job("P.FXI", "[Info]\nJob=Check\nFaxID=1\n");
  Job("C.FXI", "[Info]\nJob=Check\nFaxID=2\n");
  Job("E.FXI", "[Info]\nJob=Check\nFaxID=3\n");
  procedures_.statuses["P"] = {0, "Waiting"};
  procedures_.statuses["C"] = {2, "Complete"};
  Tick();
  EXPECT_EQ(Key("P.FXI", "Job"), "Check");
  EXPECT_EQ(Key("P.FXI", "Status"), "Waiting");
  EXPECT_EQ(Key("C.FXI", "Job"), "Done");
  EXPECT_EQ(Key("C.FXI", "Status"), "Complete");
  // A failed check wrote the job itself; the scan adds nothing.
  EXPECT_EQ(Key("E.FXI", "Job"), "Check");
  EXPECT_EQ(Key("E.FXI", "Status"), "<absent>");
}

TEST_F(ScanTest, MissingRunDirectoryStopsFaxingWithAReport) {
  const std::string gone = env_ / "gone";
  WriteSetting("RunInfo", "Run Directory", gone);
  Tick();
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "True");
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Check directory '" + gone +
                            "'\r\nAn error has occured in tmrMain_Timer\r\nError # 76 - Path not "
                            "found\r\nFaxing stopped until changes are made");
  // Restoring the directory alone doesn't resume faxing.
  std::filesystem::create_directories(gone);
  size_t entries = Log().size();
  Tick();
  EXPECT_EQ(Log().size(), entries);
  EXPECT_TRUE(procedures_.calls.empty());
}

TEST_F(ScanTest, RestartServerResumesOnThe119thStoppedTick) {
  WriteSetting("Control", "StopTimer", true);
  WriteSetting("RunInfo", "RestartServer", true);
  for (int tick = 1; tick < kRestartTicks; ++tick)
    Tick();
  EXPECT_TRUE(procedures_.calls.empty());
  EXPECT_EQ(scanner_.restart_counter(), kRestartTicks - 1);
  Tick();
  EXPECT_EQ(procedures_.calls, std::vector<std::string>{"ClearLog "});
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "False");
  EXPECT_EQ(scanner_.restart_counter(), 0);
}

// The calls the server answers send the FaxID setting as their ident, read
// afresh at every tick, also while faxing is stopped (calls still ring in);
// without the setting, none (there is no job whose company could stand in).
TEST_F(ScanTest, EveryTickHandsTheFaxIdSettingToTheAnsweringLines) {
  Tick();
  WriteSetting("RunInfo", "FaxID", "ORBISTON LTD");
  WriteSetting("Control", "StopTimer", true);
  Tick();
  EXPECT_EQ(procedures_.answer_ids, (std::vector<std::string>{"", "ORBISTON LTD"}));
}

TEST_F(ScanTest, QuietTickWithoutDetailedLoggingLeavesTheLogUntouched) {
  WriteSetting("Control", "DetailedLogging", false);
  Job("D.FXI", "[Info]\nJob=Done\n");
  const std::string before = test::ReadFile(MessageLogPath(env_ / "home"));
  Tick();
  EXPECT_EQ(test::ReadFile(MessageLogPath(env_ / "home")), before);
}

TEST_F(ScanTest, EmptyRunDirectorySettingEndsTheTickQuietly) {
  WriteSetting("RunInfo", "Run Directory", "");
  Tick();
  EXPECT_TRUE(procedures_.calls.empty());
  EXPECT_EQ(Log(), std::vector<std::string>{"Check directory ''"});
  EXPECT_EQ(ReadSetting("Control", "StopTimer", "<absent>"), "<absent>");
}

TEST_F(ScanTest, StoppingBetweenJobsVisitsNoFurtherJob) {
  Job("A.FXI", "[Info]\nJob=Save\n");
  Job("B.FXI", "[Info]\nJob=Save\n");
  keep_going_ = false;
  Tick();
  EXPECT_EQ(procedures_.calls.size(), 2u);  // ClearLog and one SaveFax
}

// Idle jobs may be passed without letting events run each time, but a stop
// asked for before the tick still keeps the scan from every job that acts,
// wherever it stands among them.
TEST_F(ScanTest, AStopKeepsTheScanFromAJobThatActsAfterIdleOnes) {
  for (int i = 0; i < 20; ++i)
    Job("IDLE" + std::to_string(i) + ".FXI", "[Info]\nJob=Done\n");
  Job("S.FXI", "[Info]\nJob=Save\n");
  const std::string first = std::filesystem::directory_iterator(run_)->path().filename();
  keep_going_ = false;
  Tick();
  if (first == "S.FXI")
    EXPECT_EQ(procedures_.calls, (std::vector<std::string>{"ClearLog ", "SaveFax S"}));
  else
    EXPECT_EQ(procedures_.calls, std::vector<std::string>{"ClearLog "});
}

TEST_F(ScanTest, SaveFaxLetsEventsRunOnce) {
  Job("A.FXI", "[Info]\nJob=Save\n");
  int pumps = 0;
  Scanner scanner(procedures_, procedures_, [&] { return ++pumps > 0; });
  scanner.tmrMain_Timer();
  EXPECT_EQ(pumps, 2);  // inside SaveFax, then after the job
}

}  // namespace
}  // namespace telquin

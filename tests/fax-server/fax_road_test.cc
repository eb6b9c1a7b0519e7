// The server's fax road on a real fax store: SendFax, GetFaxStatus, ClearLog.
#include "fax_road.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ini.h"
#include "job_file.h"
#include "log_reading.h"
#include "message_log.h"
#include "run_directory.h"
#include "server_log.h"
#include "settings.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// Drives a ServerFaxRoad against a fax store inside an isolated environment. A test writes a job
// file with MakeJob, which also makes it the current job, and then calls the road, which works on
// that job. Results are read back from three places: the job's keys through Key, the message log
// through Logged, and the store's logs through Ids. StoreEntry plants store rows directly, for
// states that a send alone does not produce here.
class FaxRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    // Stored before LoadSettings runs, so that the load can see it.
    WriteSetting("Control", "DetailedLogging", true);
    LoadSettings();
    ASSERT_TRUE(OpenMessageFile());
    road_ = std::make_unique<ServerFaxRoad>(CreateFaxControl(FaxControlRole::kSend),
                                            CreateFaxControl(FaxControlRole::kCheck));
  }

  // A job file and, with pages, its page file; the job context is set to it.
  void MakeJob(const std::string& name, const std::string& keys, int pages = 1) {
    test::WriteFile(run_ + "/" + name + ".FXI", "[Info]\n" + keys);
    std::vector<test::Page> page_images;
    for (int i = 0; i < pages; ++i)
      page_images.push_back(test::PatternPage(1700, 2200, i));
    // With pages at 0 no page file is written, which suits jobs that only need a FaxID to look up,
    // and the test of a lost page file.
    if (pages > 0)
      test::WritePages(run_ + "/" + name + ".TIF", page_images, 200, 200);
    SetJobContext(run_, name + ".FXI");
  }
  // Reads the job of the latest SetJobContext, so after a second MakeJob it no longer answers for
  // the first. A key that is present but empty also comes back as "<absent>".
  std::string Key(const std::string& key) {
    return ReadIni(CurrentJob().job_file, "Info", key, "<absent>");
  }
  std::vector<std::string> Log() { return test::LogEntries(MessageLogPath(env_ / "home")); }
  bool Logged(const std::string& text) {
    auto log = Log();
    return std::find(log.begin(), log.end(), text) != log.end();
  }
  // Puts entries with chosen IDs into a log, as a finished fax leaves them.
  void StoreEntry(int id, int log) {
    // Writes through SQLite rather than a fax control, because the tests need to choose the ID.
    // The status text carries the ID, so entry 501 reads "status 501" and can be recognised later.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(FaxStorePath().c_str(), &db), SQLITE_OK);
    std::string sql = "INSERT INTO fax_log(id, log, status) VALUES(" + std::to_string(id) + ", " +
                      std::to_string(log) + ", 'status " + std::to_string(id) + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::vector<int32_t> Ids(int16_t log) {
    auto fax = CreateFaxControl(FaxControlRole::kDisplay);
    fax->SetLog(log);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < fax->LogEntries(); ++i)
      ids.push_back(fax->LogID(i));
    // Sorted so that expected lists do not depend on the order in which the store returns its
    // entries.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  test::IsolatedEnv env_;
  std::string run_;
  std::unique_ptr<ServerFaxRoad> road_;
};

TEST_F(FaxRoadTest, SendFaxQueuesTheFaxAndRecordsItsId) {
  MakeJob("INV1", "Job=Send\nToFaxNo=5551234\nCompanyName=Acme\nPriority=10\n");
  road_->SendFax();
  EXPECT_EQ(Key("Job"), "<absent>");  // written empty
  EXPECT_EQ(Key("Status"), "Sending");
  const std::string id = Key("FaxID");
  EXPECT_EQ(Ids(kFaxLogPending), std::vector<int32_t>{std::stoi(id)});
  EXPECT_TRUE(std::filesystem::exists(run_ + "/INV1.FMF"));
  EXPECT_TRUE(Logged("Importing fax INV1 from " + run_ + "/INV1.TIF to " + run_ + "/INV1.FMF"));
  // No ToCompany: nothing between the two literal parts.
  EXPECT_TRUE(Logged("Sending fax INV1 to  at fax# 5551234"));
}

TEST_F(FaxRoadTest, TestJobMovesOnToCheck) {
  MakeJob("TelquinTest", "Job=Send\nToFaxNo=1\n");
  road_->SendFax();
  EXPECT_EQ(Key("Job"), "Check");
  // The name is matched by exact case: "TelquinTest" moves on to Check, while "telquintest" ends
  // with an empty Job like an ordinary fax.
  MakeJob("telquintest", "Job=Send\nToFaxNo=1\n");
  road_->SendFax();
  EXPECT_EQ(Key("Job"), "<absent>");
}

TEST_F(FaxRoadTest, MissingPageFileLeavesTheJobAtSend) {
  MakeJob("LOST", "Job=Send\nToFaxNo=1\n", 0);
  road_->SendFax();
  EXPECT_EQ(Key("Job"), "Send");
  EXPECT_EQ(Key("FaxID"), "<absent>");
  auto log = Log();
  ASSERT_FALSE(log.empty());
  // rfind with position 0 can match only at the start, so this checks the entry's prefix and
  // leaves the error number and text open.
  EXPECT_EQ(log.back().rfind("An error has occured in SendFax\r\nError # ", 0), 0u) << log.back();
  EXPECT_TRUE(Ids(kFaxLogPending).empty());
}

TEST_F(FaxRoadTest, ReadOnlyJobFileIsNotQueuedForever) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes read-only files";
  MakeJob("RO", "Job=Send\nToFaxNo=1\n");
  // The job can still be read, but its FaxID cannot be written back. A fax left pending would then
  // have no ID in its job, and the job would still say Send.
  std::filesystem::permissions(CurrentJob().job_file, std::filesystem::perms::owner_read);
  road_->SendFax();
  EXPECT_TRUE(Ids(kFaxLogPending).empty());
}

TEST_F(FaxRoadTest, GetFaxStatusFollowsTheFaxThroughTheLogs) {
  MakeJob("A", "ToFaxNo=1\n");
  // The job has no Job key and is queued all the same: SendFax acts on the current job without
  // requiring Job=Send.
  road_->SendFax();
  auto pending = road_->GetFaxStatus();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->code, 0);

  StoreEntry(500, kFaxLogCompleted);
  MakeJob("B", "FaxID=500\n", 0);
  auto completed = road_->GetFaxStatus();
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->code, 2);
  EXPECT_EQ(completed->text, "Complete");
  EXPECT_TRUE(Logged("Fax B finished with a status of: Complete"));

  StoreEntry(501, kFaxLogFailed);
  MakeJob("C", "FaxID=501\n", 0);
  // For a failed fax the text is the status stored in its row, whereas the completed one above
  // reports "Complete" although its row says "status 500".
  EXPECT_EQ(road_->GetFaxStatus()->text, "status 501");

  // The empty and the non-numeric ID are both looked up as 0, and 999 is a valid number without an
  // entry. All three count as a missing fax with code 3, not as an error.
  for (const char* id : {"", "abc", "999"}) {
    MakeJob("D", std::string("FaxID=") + id + "\n", 0);
    auto missing = road_->GetFaxStatus();
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->code, 3);
    EXPECT_EQ(missing->text, "Fax is missing from fax logs");
  }
  EXPECT_TRUE(Logged("Checking logs for FaxID of 0"));

  // A received fax is in none of the four logs a status check searches.
  StoreEntry(502, kFaxLogReceived);
  MakeJob("E", "FaxID=502\n", 0);
  EXPECT_EQ(road_->GetFaxStatus()->text, "Fax is missing from fax logs");
}

TEST_F(FaxRoadTest, GetFaxStatusErrorMarksTheJob) {
  // Too large for 32 bits (the limit is 2147483647), so unlike an unknown ID this gives no status
  // at all and the job itself is set to Error.
  MakeJob("BIG", "FaxID=99999999999\n", 0);
  EXPECT_FALSE(road_->GetFaxStatus().has_value());
  EXPECT_EQ(Key("Job"), "Error");
  EXPECT_EQ(Key("Status"), "Overflow: FaxID '99999999999' is outside the 32-bit range");
  EXPECT_EQ(Log().back(), "An error has occured in GetFaxStatus\r\nError # 6 - " + Key("Status"));
}

TEST_F(FaxRoadTest, ClearLogKeepsListedIdsAndWaitsForIdleQueues) {
  for (int id : {7, 17, 71})
    StoreEntry(id, kFaxLogCompleted);
  StoreEntry(80, kFaxLogFailed);
  StoreEntry(90, kFaxLogReceived);
  StoreEntry(100, kFaxLogPending);
  // The empty list protects no ID, yet nothing is deleted, because entry 100 is still pending.
  road_->ClearLog("");
  EXPECT_EQ(Ids(kFaxLogCompleted), (std::vector<int32_t>{7, 17, 71}));  // blocked

  auto fax = CreateFaxControl(FaxControlRole::kDisplay);
  fax->SetLog(kFaxLogPending);
  // Removes the only pending entry, so the next ClearLog is no longer held back.
  fax->DeleteLogEntry(0);
  // Each ID has its own pair of bars. Entries 17 and 71 contain the digit 7 but are not listed, so
  // they go, as does failed entry 80; 7 and 90 stay.
  road_->ClearLog("|7||90|");
  EXPECT_EQ(Ids(kFaxLogCompleted), std::vector<int32_t>{7});
  EXPECT_TRUE(Ids(kFaxLogFailed).empty());
  EXPECT_EQ(Ids(kFaxLogReceived), std::vector<int32_t>{90});
  EXPECT_TRUE(Logged("Delete log entry for fax ID 17"));
  EXPECT_TRUE(Logged("Delete log entry for fax ID 71"));
  EXPECT_FALSE(Logged("Delete log entry for fax ID 7"));
}

// A crash after the fax was queued and before its ID reached the job file:
// the job still reads "Send" as it did, and the next SendFax finds the fax
// it queued instead of queueing a second one; the scan's log clearing keeps
// it meanwhile. A later "Send" of the same job (its file rewritten) is a new
// submission.
TEST_F(FaxRoadTest, AJobQueuedBeforeACrashIsFoundNotQueuedAgain) {
  MakeJob("INV2", "Job=Send\nToFaxNo=5551234\n");
  // The job file as the crash left it: the very file that was read (the
  // same file, text and time), put back after the write-back.
  const std::string& path = CurrentJob().job_file;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const std::string read = test::ReadFile(path);
  struct stat was {};
  // The times must be taken before SendFax, whose write-back changes the file.
  ASSERT_EQ(stat(path.c_str(), &was), 0);
  road_->SendFax();
  const std::string id = Key("FaxID");
  ASSERT_NE(id, "<absent>");
  test::WriteFile(path, read);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  // Has to follow WriteFile, since writing the old text sets a new modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const JobFileSnapshot file = ReadJobFile(run_, "INV2.FXI");
  // An unrelated entry, so that the lookup has more than one fax to choose from.
  StoreEntry(500, kFaxLogCompleted);

  EXPECT_EQ(road_->SubmittedFaxId(file), std::stoi(id));
  road_->SendFax();
  EXPECT_EQ(Key("FaxID"), id);
  EXPECT_EQ(Key("Status"), "Sending");
  EXPECT_EQ(Ids(kFaxLogPending), std::vector<int32_t>{std::stoi(id)});
  EXPECT_TRUE(Logged("Fax INV2 was queued before as fax ID " + id + "; its ID is written back"));

  // The text says Send again, but the file has been rewritten, so it no longer matches the earlier
  // submission. A second fax is queued and the job gets a new ID, leaving two pending.
  UpdateJobFile(run_, "INV2.FXI", {{"Job", "Send"}});
  road_->SendFax();
  EXPECT_NE(Key("FaxID"), id);
  EXPECT_EQ(Ids(kFaxLogPending).size(), 2u);
}

TEST_F(FaxRoadTest, AMissingNumberIsNamedByTheJobKeyAndTheBannerGoesOffAgain) {
  // FaxNumber does not count as the fax number, so the send fails and the report names the key
  // that was looked for.
  MakeJob("NONUM", "Job=Send\nFaxNumber=5559999\n");
  road_->SendFax();
  EXPECT_EQ(Key("Job"), "Send");
  EXPECT_NE(Log().back().find("no fax number given (ToFaxNo)"), std::string::npos) << Log().back();

  auto banner_of = [](int32_t id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(FaxStorePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT banner FROM fax_log WHERE id = ?1", -1, &query, nullptr);
    sqlite3_bind_int(query, 1, id);
    std::string banner;
    // The text is copied into a string here because SQLite's pointer is no longer valid once the
    // statement is finalized.
    if (sqlite3_step(query) == SQLITE_ROW)
      banner = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return banner;
  };
  WriteSetting("RunInfo", "ShowBanner", true);
  MakeJob("WITH", "Job=Send\nToFaxNo=1\n");
  road_->SendFax();
  EXPECT_FALSE(banner_of(std::stoi(Key("FaxID"))).empty());
  // Changed on the same road without another LoadSettings: the next send must already follow the
  // new value.
  WriteSetting("RunInfo", "ShowBanner", false);
  MakeJob("WITHOUT", "Job=Send\nToFaxNo=1\n");
  road_->SendFax();
  EXPECT_EQ(banner_of(std::stoi(Key("FaxID"))), "");
}

TEST(FaxIdSet, HoldsAnIdExactlyWhenTheBarredIdIsInTheList) {
  const std::string lists[] = {"",         "|7|",          "|12||15|", "|5|6|", "||", "|07|",
                               "|17||71|", "|abc||12abc|", "|-3|",     "7|",    "|7"};
  const std::string ids[] = {"", "7", "17", "71", "12", "15", "5", "6", "07", "-3", "abc", "1"};
  for (const std::string& list : lists) {
    const auto set = FaxIdSet(list);
    for (const std::string& id : ids)
      EXPECT_EQ(set.count(id) != 0, list.find("|" + id + "|") != std::string::npos)
          << "list " << list << ", id " << id;
  }
}

TEST(FaxIdNumber, ReadsTheLeadingNumber) {
  struct Case {
    const char* text;
    // A fraction is rounded, with halves going to the even number: 12.5 gives 12 and 13.5 gives
    // 14. Leading blanks and trailing letters are ignored, and text without a number gives 0.
    int32_t value;
  } cases[] = {{"", 0},      {"abc", 0},   {"12", 12}, {"  12abc", 12},
               {"12.5", 12}, {"13.5", 14}, {".", 0},   {"2147483647", 2147483647}};
  for (const Case& c : cases)
    EXPECT_EQ(FaxIdNumber(c.text), c.value) << c.text;
  // One above the largest 32-bit value, which the last case still accepts.
  EXPECT_THROW(FaxIdNumber("2147483648"), AppError);
}

}  // namespace
}  // namespace telquin

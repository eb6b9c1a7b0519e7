// The control's members on a real fax store, without calls.

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "app_error.h"
#include "fax_control.h"
#include "fax_store.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// Gives each test a store of its own and a sending control. env_ is declared before control_, so
// the environment exists when the control is created and outlives it on destruction.
class FaxControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WritePages(env_ / "JOB.TIF", {test::PatternPage(1700, 400, 0)}, 200, 200);
    control_->ImportFiles(env_ / "JOB.FMF", env_ / "JOB.TIF", 0);
  }
  // Company, number, priority and file are set anew on each call; other details, such as the
  // subject, must be set beforehand. The ID is read from the control after SendFax.
  int32_t Queue(const std::string& company, const std::string& priority = "") {
    control_->SetFaxCompany(company);
    control_->SetFaxNumber("555-0199");
    control_->SetFaxPriority(priority);
    control_->SetFaxFiles(env_ / "JOB.FMF");
    control_->SendFax();
    return control_->FaxLogID();
  }
  // Which logs hold the ID, as GetFaxStatus looks.
  std::vector<int> LogsHolding(FaxControl& control, int32_t id) {
    // Leaves the control on log 4, so a caller that goes on to use indexes must select its log
    // again. An ID found twice in one log is listed twice, so comparing with {0} also rules out a
    // duplicate.
    std::vector<int> found;
    for (int16_t log = 0; log <= 4; ++log) {
      control.SetLog(log);
      for (int32_t i = 0; i < control.LogEntries(); ++i)
        if (control.LogID(i) == id)
          found.push_back(log);
    }
    return found;
  }

  test::IsolatedEnv env_;
  std::unique_ptr<FaxControl> control_ = CreateFaxControl(FaxControlRole::kSend);
};

TEST_F(FaxControlTest, SendFaxQueuesInThePendingLogWithTheFaxsDetails) {
  control_->SetFaxName("Bob");
  control_->SetUserName("Ann");
  control_->SetFaxID("ORBISTON");
  control_->SetFaxSubject("Invoice");
  control_->SetFaxUserData("INVOICE1");
  int32_t id = Queue("Acme", "High");
  EXPECT_GT(id, 0);
  EXPECT_EQ(control_->FaxCompany(), "Acme");
  EXPECT_EQ(control_->FaxNumber(), "555-0199");

  // A second control reads the entry, which shows that it reached the store and not just the
  // sender's own fields.
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  EXPECT_EQ(LogsHolding(*checker, id), std::vector<int>{0});
  checker->SetLog(0);
  ASSERT_EQ(checker->LogEntries(), 1);
  EXPECT_EQ(checker->LogStatus(0), "Queued");
  std::vector<std::string> row = checker->LogRow(0);
  // Columns run from 0 to 21; the assertion guards the fixed indexes below.
  ASSERT_EQ(row.size(), 22u);
  EXPECT_EQ(row[0], "Acme");
  EXPECT_EQ(row[1], "555-0199");
  EXPECT_EQ(row[2], "Ann");
  EXPECT_EQ(row[7], "1");  // pages
  EXPECT_EQ(row[9], "ORBISTON");
  EXPECT_EQ(row[14], "Invoice");
  EXPECT_EQ(row[15], "Bob");
  EXPECT_EQ(row[18], "INVOICE1");
  // The text "High" given to Queue is stored as the number 20.
  EXPECT_EQ(row[19], "20");
  EXPECT_EQ(row[20], "Pending");
  // The queued fax keeps its own copy of the fax file.
  std::string copy = checker->LogFaxFile(0);
  EXPECT_NE(copy, env_ / "JOB.FMF");
  EXPECT_EQ(test::ReadFile(copy), test::ReadFile(env_ / "JOB.FMF"));
  // IDs are never given twice, even after a delete.
  checker->DeleteLogEntry(0);
  EXPECT_FALSE(std::filesystem::exists(copy));
  // The log is empty by now, so an ID taken from the highest remaining row would start over; the
  // new one must still be greater.
  EXPECT_GT(Queue("Next"), id);
}

TEST_F(FaxControlTest, PriorityTextIsConverted) {
  // Words match in either case, and blanks around a number are ignored. "7x" keeps its leading 7
  // and 250 is capped at 99, but -5 falls back to the default 10 instead of being raised to 0.
  // Unknown words also give 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", "10"},  {"10", "10"},  {"low", "0"}, {"URGENT", "30"}, {"Normal", "10"},
      {"7x", "7"}, {"250", "99"}, {"-5", "10"}, {"soon", "10"},   {" 42 ", "42"},
  };
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  for (const auto& [text, expected] : cases) {
    Queue("P", text);
    checker->SetLog(0);
    // The faxes pile up in the pending log, so this relies on the newest being listed last
    // whatever its priority; "low" after "10" must not move ahead of or behind other rows.
    int32_t last = checker->LogEntries() - 1;
    EXPECT_EQ(checker->LogRow(last)[19], expected) << "\"" << text << "\"";
  }
}

TEST_F(FaxControlTest, SendFaxRefusesWhatCannotBeSent) {
  struct Case {
    std::string files, number;
    long error;
  };
  // Each row has one thing wrong. In AT syntax a semicolon or carriage return ends the dial
  // string, and what follows would be read as a further command, so such numbers are refused with
  // a different error from an empty one.
  const Case cases[] = {
      {"", "555", kFaxNotQueued},
      {env_ / "GONE.FMF", "555", kFileNotFound},
      {env_ / "JOB.TIF", "555", kFaxFileError},  // 1700 dots: not a fax file
      {env_ / "JOB.FMF", "", kFaxNotQueued},
      {env_ / "JOB.FMF", "555;ATH", kInvalidProcedureCall},
      {env_ / "JOB.FMF", "555\r\nATZ", kInvalidProcedureCall},
  };
  for (const Case& c : cases) {
    control_->SetFaxFiles(c.files);
    control_->SetFaxNumber(c.number);
    try {
      control_->SendFax();
      // Reached only when SendFax did not throw; without it a wrongly accepted fax would pass
      // unnoticed until the count below.
      ADD_FAILURE() << c.files << " / " << c.number << " was queued";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), c.error) << error.description();
    }
  }
  // A refusal must leave no row behind, not even an unfinished one.
  control_->SetLog(0);
  EXPECT_EQ(control_->LogEntries(), 0);
}

TEST_F(FaxControlTest, OptionsRetriesAndIndexesCheckTheirValues) {
  control_->SetServerOption("BannerSize");
  control_->SetServerOptionSetting("30");
  EXPECT_EQ(control_->ServerOptionSetting(), "30");
  // Compares the error number too, which a plain check for a thrown type would not do.
  const auto expect_error = [](long number, auto call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), number) << error.description();
    }
  };
  expect_error(kInvalidProcedureCall, [&] { control_->SetServerOption("Colour"); });
  expect_error(kInvalidProcedureCall, [&] { control_->SetServerOptionSetting("huge"); });
  expect_error(kInvalidProcedureCall, [&] { control_->SetServerOptionSetting("5000"); });
  // The first value past the valid logs 0 to 4, as 22 below is the first past columns 0 to 21.
  expect_error(kInvalidProcedureCall, [&] { control_->SetLog(5); });
  expect_error(kInvalidProcedureCall, [&] { control_->SetFaxRetries(-1); });
  expect_error(kSubscriptOutOfRange, [&] { control_->LogID(0); });
  expect_error(kSubscriptOutOfRange, [&] { control_->DeleteLogEntry(-1); });
  expect_error(kSubscriptOutOfRange, [&] { control_->ColName(22); });
  expect_error(kSubscriptOutOfRange, [&] { control_->DeviceInit(0); });  // no device yet
  // The display role may not run the queue, whatever the state of the store.
  expect_error(kFaxQueueRunnerError,
               [&] { CreateFaxControl(FaxControlRole::kDisplay)->StartQueueRunner(); });
}

TEST_F(FaxControlTest, ColumnsStartWithTheBuiltInLayoutAndKeepChanges) {
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  EXPECT_EQ(display->ColName(0), "Company");
  EXPECT_EQ(display->ColWidth(0), 20);
  EXPECT_EQ(display->ColName(9), "Fax ID");
  EXPECT_EQ(display->ColName(21), "Comments");
  EXPECT_EQ(display->ColWidth(19), 10);
  // Name and width are set separately; neither change may undo the other.
  display->SetColName(3, "When");
  display->SetColWidth(3, 40);
  EXPECT_EQ(display->ColName(3), "When");
  EXPECT_EQ(display->ColWidth(3), 40);
  // With no row selected the index is -1, since 0 would mean the first entry.
  EXPECT_EQ(display->LogIndex(), -1);
}

TEST_F(FaxControlTest, AnIndexMeansTheEntryTheCallerSawWhileOthersDelete) {
  int32_t first = Queue("A");
  int32_t second = Queue("B");
  int32_t third = Queue("C");
  auto server = CreateFaxControl(FaxControlRole::kCheck);
  auto panel = CreateFaxControl(FaxControlRole::kDisplay);
  // Fixes what the server's indexes mean: 0 is A, 1 is B, 2 is C. It does not select a log again,
  // and the checks below look through the panel so that this list stays as it is.
  server->SetLog(0);
  ASSERT_EQ(server->LogEntries(), 3);
  // The panel deletes the first entry behind the server's back.
  panel->SetLog(0);
  panel->DeleteLogEntry(0);
  // The server's index 2 is still "C", not whatever moved there.
  EXPECT_EQ(server->LogID(2), third);
  // Only two rows remain in the store, so index 2 works only if it is turned into C's ID first.
  server->DeleteLogEntry(2);
  EXPECT_EQ(LogsHolding(*panel, third), std::vector<int>{});
  EXPECT_EQ(LogsHolding(*panel, second), std::vector<int>{0});
  EXPECT_EQ(LogsHolding(*panel, first), std::vector<int>{});
  // Deleting an entry that is already gone is no error.
  server->DeleteLogEntry(0);
  // The server's index 0 still means A. Applied to the rows now in the store it would have removed
  // B, so B's presence is the real check.
  EXPECT_EQ(LogsHolding(*panel, second), std::vector<int>{0});
}

TEST_F(FaxControlTest, EventsRunOnlyFromProcessEvents) {
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  int clicks = 0;
  display->OnDblClick([&] { ++clicks; });
  // Only queues the event: the handler has not run, but the descriptor turns readable so that a
  // poll loop knows to call ProcessEvents.
  display->NotifyDblClick();
  EXPECT_EQ(clicks, 0);
  pollfd ready{display->EventDescriptor(), POLLIN, 0};
  // The zero timeout requires the descriptor to be ready already, not at some later moment.
  ASSERT_EQ(poll(&ready, 1, 0), 1);
  EXPECT_EQ(display->ProcessEvents(), 1);
  EXPECT_EQ(clicks, 1);
  // ProcessEvents must also clear the descriptor, or a poll loop would wake again and again with
  // nothing to do.
  EXPECT_EQ(poll(&ready, 1, 0), 0);
  EXPECT_EQ(display->ProcessEvents(), 0);
}

TEST_F(FaxControlTest, OneQueueRunnerPerStoreAndCrashLeftoversFailNotResend) {
  int32_t id = Queue("Cut off");
  {
    // A runner that died mid-call left the fax in the sending log.
    auto store = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
    // Claims the fax as a runner would, then the store handle goes out of scope with the call
    // never finished.
    ASSERT_TRUE(store->ClaimNext(time(nullptr) + 1, "Software line"));
  }
  AddSoftwareLine();
  control_->StartQueueRunner();
  EXPECT_TRUE(control_->QueueRunnerActive());
  // The refusal holds for a second control in the same process too, while control_ still runs the
  // queue.
  auto second = CreateFaxControl(FaxControlRole::kSend);
  EXPECT_THROW(second->StartQueueRunner(), AppError);
  // The fax may already have reached its receiver in part, so the leftover moves to the failed log
  // instead of back to pending.
  EXPECT_EQ(LogsHolding(*second, id), std::vector<int>{3});
  second->SetLog(3);
  ASSERT_EQ(second->LogEntries(), 1);
  EXPECT_NE(second->LogStatus(0).find("not sent again"), std::string::npos);
}

// A line's worker reads its own device row by its ID at every poll; a
// removed line must read as gone, so its worker retires.
TEST_F(FaxControlTest, ADeviceReadByItsIdIsItsListedRowAndIsGoneOnceRemoved) {
  auto store = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
  // Two lines with different options, so that a read returning the wrong row shows up in the
  // comparison below.
  store->SetSoftwareLines({"pace=4", "pace=8"});
  const std::vector<fax::Device> listed = store->ListDevices();
  ASSERT_EQ(listed.size(), 2u);
  for (const fax::Device& device : listed) {
    std::optional<fax::Device> read = store->DeviceOf(device.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->path, device.path);
    EXPECT_EQ(read->name, device.name);
    EXPECT_EQ(read->kind, device.kind);
    EXPECT_EQ(read->port, device.port);
    EXPECT_EQ(read->options, device.options);
  }
  // Shortening the list keeps the first line's row and ID and drops only the second, so the worker
  // of the remaining line is not disturbed.
  store->SetSoftwareLines({"pace=4"});
  EXPECT_TRUE(store->DeviceOf(listed[0].id));
  EXPECT_FALSE(store->DeviceOf(listed[1].id));
  // An ID that was never given reads the same way as a removed one.
  EXPECT_FALSE(store->DeviceOf(listed[1].id + 1000));
}

TEST_F(FaxControlTest, ReceptionsACrashCutOffAreFiledWithTheirWholePagesAtTheNextStart) {
  const std::filesystem::path spool = FaxSpoolFolder();
  std::filesystem::create_directories(spool);
  const std::vector<test::Page> pages = {test::PatternPage(1728, 300, 1),
                                         test::PatternPage(1728, 300, 2),
                                         test::PatternPage(1728, 300, 3)};
  // Two whole pages; a third whose directory (the last 190 bytes or so) the
  // crash cut off as it was written; a file with no page yet.
  test::WritePages(spool / "rx-0-1-1-0.tif.part", {pages[0], pages[1]}, 204, 196);
  test::WritePages(spool / "rx-0-1-1-1.tif.part", pages, 204, 98);
  std::filesystem::resize_file(spool / "rx-0-1-1-1.tif.part",
                               std::filesystem::file_size(spool / "rx-0-1-1-1.tif.part") - 120);
  test::WritePages(spool / "rx-0-1-1-2.tif.part", {pages[0]}, 204, 196);
  // Eight bytes are just the TIFF header, so no page can be recovered from this one.
  std::filesystem::resize_file(spool / "rx-0-1-1-2.tif.part", 8);
  AddSoftwareLine();
  control_->StartQueueRunner();
  control_->SetLog(4);
  // Waits at most 100 times 50 ms, or 5 s; poll without descriptors serves as a sleep.
  for (int i = 0; i < 100 && control_->LogEntries() < 2; ++i)
    poll(nullptr, 0, 50);
  ASSERT_EQ(control_->LogEntries(), 2);
  std::map<std::string, std::vector<test::ReadPage>> filed;
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(control_->LogStatus(i), "Received in part: the fax server stopped during the call");
    // Keyed by file name because the order in which the parts are filed is not fixed.
    filed[std::filesystem::path(control_->LogFaxFile(i)).filename()] =
        test::ReadPages(control_->LogFaxFile(i));
  }
  ASSERT_EQ(filed["rx-0-1-1-0.tif"].size(), 2u);
  // Three pages were written, but only the two before the damaged directory are kept.
  ASSERT_EQ(filed["rx-0-1-1-1.tif"].size(), 2u);
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(filed["rx-0-1-1-0.tif"][p].page.dots, pages[p].dots) << "page " << p + 1;
    EXPECT_EQ(filed["rx-0-1-1-1.tif"][p].page.dots, pages[p].dots) << "page " << p + 1;
  }
  // The vertical resolution must survive the recovery, or the page would be shown with the wrong
  // height.
  EXPECT_NEAR(filed["rx-0-1-1-1.tif"][0].y_dpi, 98, 1);
  // This covers the part without a page as well: it gets no row, yet does not stay in the spool.
  for (const auto& entry : std::filesystem::directory_iterator(spool))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  // Filed once: the next start finds nothing more to file, and a part whose
  // row went in before a crash becomes its image.
  std::filesystem::rename(spool / "rx-0-1-1-0.tif", spool / "rx-0-1-1-0.tif.part");
  // The old control goes first, because a store accepts only one queue runner at a time.
  control_.reset();
  control_ = CreateFaxControl(FaxControlRole::kSend);
  control_->StartQueueRunner();
  // A fixed wait, since the row count is expected to stay the same and offers nothing to wait for.
  poll(nullptr, 0, 300);
  control_->SetLog(4);
  EXPECT_EQ(control_->LogEntries(), 2);
  EXPECT_EQ(test::ReadPages(spool / "rx-0-1-1-0.tif").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(spool / "rx-0-1-1-0.tif.part"));
}

TEST_F(FaxControlTest, ADeletedStoreIsCreatedAfreshNotWrittenIntoTheVoid) {
  int32_t id = Queue("Lost");
  // control_ has already used this store. On POSIX a removed file can still be written through an
  // open handle, so an insert could succeed where no other control would see it.
  std::filesystem::remove(FaxStorePath());
  // SQLite keeps recent changes and their index in these two files in WAL mode; left behind, they
  // would sit beside the new database.
  std::filesystem::remove(FaxStorePath() + "-wal");
  std::filesystem::remove(FaxStorePath() + "-shm");
  auto other = CreateFaxControl(FaxControlRole::kCheck);
  EXPECT_EQ(LogsHolding(*other, id), std::vector<int>{});
  // Queued by the control that knew the old store, which must notice the change by itself.
  int32_t next = Queue("After");
  // Both controls see the same, new store.
  EXPECT_EQ(LogsHolding(*other, next), std::vector<int>{0});
}

TEST_F(FaxControlTest, ALockedStoreFailsWithAClearErrorAfterWaiting) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(FaxStorePath().c_str(), &db), SQLITE_OK);
  // A separate connection holds the write lock, so the insert in Queue cannot go ahead until the
  // ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    Queue("Blocked");
    ADD_FAILURE() << "queued into a locked store";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFaxStoreError);
    // The message must name the store's file as well as the cause.
    EXPECT_NE(error.description().find(FaxStorePath()), std::string::npos);
    EXPECT_NE(error.description().find("locked"), std::string::npos) << error.description();
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // The failure must not leave the control unusable: the same one queues again once the lock is
  // gone.
  EXPECT_GT(Queue("Free again"), 0);
}

// The system's text in the SQLite store: UTF-8 as SQLite and its shell
// read it, the job's bytes as the control gives them back; a row an older
// program wrote as bytes reads as it was.
TEST_F(FaxControlTest, TextIsStoredAsUtf8AndComesBackAsTheJobsBytes) {
  // The 128 bytes from 0x80 to 0xFF, so that each one outside ASCII has to survive the round trip.
  std::string every;
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    every += static_cast<char>(byte);
  const int32_t id = Queue("Soci\xE9t\xE9 \x80\x81 " + every);
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  display->SetLog(kFaxLogPending);
  ASSERT_EQ(display->LogEntries(), 1);
  EXPECT_EQ(display->LogRows(0, 1).at(0)[0], "Soci\xE9t\xE9 \x80\x81 " + every);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(FaxStorePath().c_str(), &db), SQLITE_OK);
  // Reads the column over its own connection, past the control's conversion, to see the bytes as
  // stored. A missing row gives an empty string.
  auto company = [&](int64_t row) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT company FROM fax_log WHERE id = ?1", -1, &query, nullptr);
    sqlite3_bind_int64(query, 1, row);
    std::string text;
    if (sqlite3_step(query) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
    return text;
  };
  // Ten job bytes become 15: each E9 turns into C3 A9, 80 into the euro sign E2 82 AC, and 81,
  // which has no character in Windows-1252, into C2 81.
  EXPECT_EQ(company(id).substr(0, 15), "Soci\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\xC2\x81");
  // The cast keeps the bytes as they are. E9 opens a three-byte UTF-8 sequence that 80 does not
  // complete, so this text is not valid UTF-8 and has to come back unconverted.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO fax_log(id, log, company) VALUES(900, 0, 'Caf' || "
                         "CAST(X'E980' AS TEXT))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  display->SetLog(kFaxLogPending);
  ASSERT_EQ(display->LogEntries(), 2);
  EXPECT_EQ(display->LogRows(1, 1).at(0)[0], "Caf\xE9\x80");
}

}  // namespace
}  // namespace telquin

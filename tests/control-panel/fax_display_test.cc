// The Fax Status tab and the modem list over a real fax store: the test fax
// queued from the panel and carried by a real server over the software line,
// the log shown at start, clearing a log, the column layout, detection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "fax_columns.h"
#include "fax_control.h"
#include "ini.h"
#include "panel_support.h"
#include "pg_cluster.h"
#include "settings.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// Each test has its own stores through env_, fills them as needed and then calls Start(), because
// the panel chooses the log to show as it loads. desktop_ collects the message boxes and supplies
// the answer to them. env_ is declared first and so destroyed last, after everything that uses its
// folder.
class FaxStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    // The run directory has to be stored before a panel or a server starts, so that both work in
    // the same folder.
    WriteSetting("RunInfo", "Run Directory", run_);
    // No serial ports are probed: detection finds no modem, quickly.
    setenv("TELQUIN_FAX_PORTS", "", 1);
  }
  void TearDown() override {
    // The panel goes first, while the server and the folder still exist. server_ is still -1 if
    // the test started none.
    panel_.reset();
    test::StopServer(server_);
    unsetenv("TELQUIN_FAX_PORTS");
    // Cleared here, not in the test, because a failed ASSERT leaves the test body early.
    unsetenv("TELQUIN_TICK_MS");
  }
  void Start() {
    panel_ = std::make_unique<test::Panel>(test::QuietOptions());
    ASSERT_TRUE(panel_->window->Form_Load());
    // Both pointers belong to the panel's window. They dangle after panel_.reset() until Start()
    // fetches them again.
    table_ = panel_->Find<QTableWidget>("fxmDisplay");
    tabs_ = panel_->Find<QTabBar>("tbsFax");
  }
  void ClickStateTab(int index) {
    // The index counts from 0; the tests use 0 for the pending log, 2 for completed and 3 for
    // failed.
    QTest::mouseClick(tabs_, Qt::LeftButton, {}, tabs_->tabRect(index).center());
  }
  // Queues a fax that stays pending: no queue runner is started.
  void QueuePendingFax(const std::string& number) {
    // The steps build on each other: the page is drawn into P.TIF, imported into P.FMF, and that
    // file is what the fax sends. A second call uses the same two paths again.
    test::WritePages(run_ + "/P.TIF", {test::PatternPage(1700, 2200, 1)}, 200, 200);
    auto fax = CreateFaxControl(FaxControlRole::kSend);
    fax->ImportFiles(run_ + "/P.FMF", run_ + "/P.TIF", 0);
    fax->SetFaxNumber(number);
    fax->SetFaxFiles(run_ + "/P.FMF");
    fax->SendFax();
  }
  QString Cell(int row, int column) const {
    QTableWidgetItem* item = table_->item(row, column);
    // A row that has not been read has no item, and gives an empty string here.
    return item != nullptr ? item->text() : QString();
  }

  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;
  std::string run_;
  pid_t server_ = -1;
  std::unique_ptr<test::Panel> panel_;
  QTableWidget* table_ = nullptr;
  QTabBar* tabs_ = nullptr;
};

TEST_F(FaxStatus, TestFaxFromThePanelIsCarriedToDoneAndShownAsSent) {
  if (!test::ServerBuilt())
    GTEST_SKIP() << "TelquinSrv is not built";
  // This first run only adds the device and ends. Its exit status is awaited so that the device is
  // there when the lasting server starts.
  ASSERT_EQ(test::WaitExit(test::StartServer({"--add-device", "softline"})), 0);
  // A child gets its environment when it starts, so this must come before the next line.
  setenv("TELQUIN_TICK_MS", "100", 1);
  server_ = test::StartServer({});
  Start();
  // Nothing failed or sent yet: the pending log.
  EXPECT_EQ(panel_->window->fax_log(), kFaxLogPending);
  panel_->Find<QLineEdit>("txtPhoneNumber")->setText("5550100");
  panel_->Find<QLineEdit>("txtRows")->setText("12");
  panel_->Find<QLineEdit>("txtCols")->setText("30");
  QTest::mouseClick(panel_->Find<QPushButton>("cmdFax"), Qt::LeftButton);
  // A message box at this point means that the panel reported something instead of quietly queuing
  // the fax; its text is printed with the failure.
  ASSERT_TRUE(desktop_.messages.empty()) << desktop_.messages[0].text.toStdString();

  const std::string job = run_ + "/TelquinTest.FXI";
  // Holds the job's states with repeats dropped: readings of Save, Save, Done are kept as Save,
  // Done. Polling can miss a short state, so only the first and the last are checked.
  std::vector<std::string> states;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // An empty reading is recorded too, so the later check that the first state is Save also
        // shows that the job file was written before the polling began.
        std::string state = ReadIni(job, "Info", "Job", "");
        if (states.empty() || states.back() != state)
          states.push_back(state);
        return state == "Done";
      },
      90000))
      << "Job " << ReadIni(job, "Info", "Job", "") << ", Status "
      << ReadIni(job, "Info", "Status", "");
  EXPECT_EQ(ReadIni(job, "Info", "Status", ""), "Complete");
  EXPECT_EQ(states.front(), "Save");
  EXPECT_TRUE(std::filesystem::exists(run_ + "/TelquinTest.TIF"));

  ClickStateTab(2);
  EXPECT_EQ(panel_->window->fax_log(), kFaxLogCompleted);
  // The job file and the log are written separately, so the row may come a little after Done and
  // is waited for.
  ASSERT_TRUE(test::WaitUntil([&] { return table_->rowCount() == 1; }, 5000));
  EXPECT_EQ(table_->horizontalHeaderItem(1)->text(), "Phone");
  EXPECT_EQ(Cell(0, 1), "5550100");
  EXPECT_EQ(Cell(0, 19), "10");  // Priority

  // Pictures are taken only when this variable names a folder; otherwise the window stays hidden
  // in this test.
  if (const char* folder = std::getenv("TELQUIN_SCREENSHOTS")) {
    panel_->window->show();
    const qreal scale = panel_->window->devicePixelRatioF();
    const QString suffix = scale == 1.0 ? QString() : QString("@%1x").arg(scale);
    auto* sst = panel_->Find<QTabWidget>("sstMain");
    sst->setCurrentIndex(2);
    // Lets the window handle the tab change and its layout before it is grabbed.
    QApplication::processEvents();
    panel_->window->grab().save(QString(folder) + "/telquin-fax-status" + suffix + ".png");
    panel_->window->hide();
  }

  // A new start shows the sent fax: nothing failed, something completed.
  panel_.reset();
  Start();
  EXPECT_EQ(panel_->window->fax_log(), kFaxLogCompleted);
  EXPECT_EQ(tabs_->currentIndex(), 0) << "the state tabs are left as they are";
  EXPECT_EQ(table_->rowCount(), 1);

  // Double click on the display: Cancel keeps the log, OK clears it.
  desktop_.answer = QMessageBox::Cancel;
  // An item view takes its mouse events on the viewport, not on the outer widget.
  QTest::mouseDClick(table_->viewport(), Qt::LeftButton);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.messages.size() == 1; }, 5000));
  EXPECT_EQ(desktop_.messages[0].text, "Clear Log?");
  EXPECT_EQ(desktop_.messages[0].title, "Clear Fax Log");
  EXPECT_EQ(desktop_.messages[0].icon, QMessageBox::Warning);
  EXPECT_EQ(desktop_.messages[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(table_->rowCount(), 1);
  desktop_.answer = QMessageBox::Ok;
  QTest::mouseDClick(table_->viewport(), Qt::LeftButton);
  ASSERT_TRUE(test::WaitUntil([&] { return table_->rowCount() == 0; }, 5000));
  EXPECT_EQ(desktop_.messages.size(), 2u);
  // A separate control asks the store itself, which shows that the entries are gone and not just
  // the rows on display.
  auto fax = CreateFaxControl(FaxControlRole::kDisplay);
  fax->SetLog(kFaxLogCompleted);
  EXPECT_EQ(fax->LogEntries(), 0);
  // A null override cursor means that the hourglass was taken off again after the clearing.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FaxStatus, PendingFaxShownAtStartAndTheDisplayFollowsTheStore) {
  // Queued before Start(), so the first load has to find it.
  QueuePendingFax("5550111");
  Start();
  EXPECT_EQ(panel_->window->fax_log(), kFaxLogPending);
  ASSERT_EQ(table_->rowCount(), 1);
  EXPECT_EQ(Cell(0, 1), "5550111");
  // Another fax joins the pending log; the display follows by itself.
  QueuePendingFax("5550112");
  // Nothing is clicked or refreshed here. The wait gives the display time to notice the new entry,
  // which joins below the first.
  ASSERT_TRUE(test::WaitUntil([&] { return table_->rowCount() == 2; }, 5000));
  EXPECT_EQ(Cell(1, 1), "5550112");
  // Tabs choose the log.
  ClickStateTab(3);
  EXPECT_EQ(panel_->window->fax_log(), kFaxLogFailed);
  EXPECT_EQ(table_->rowCount(), 0);
  // Clearing an empty log deletes nothing and leaves the pointer alone.
  QTest::mouseDClick(table_->viewport(), Qt::LeftButton);
  // The question is asked even when the log is empty, and it is the first message of this test.
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_.messages.size() == 1; }, 5000));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  ClickStateTab(0);
  EXPECT_EQ(table_->rowCount(), 2);
}

TEST_F(FaxStatus, ColumnsFromTheBuiltInLayoutAreWrittenBackWithTheTrailingComma) {
  Start();
  ASSERT_EQ(table_->columnCount(), 22);
  // The order is that of the columns, so an index here is the column number that Cell() takes: 1
  // is Phone and 19 is Priority.
  const char* names[] = {"Company",  "Phone",      "From",      "Date",    "Time",     "Status",
                         "Retries",  "Pages",      "PagesSent", "Fax ID",  "Speed",    "Resolution",
                         "Duration", "HangupCode", "Subject",   "ToName",  "RemoteID", "Port",
                         "UserData", "Priority",   "Queue",     "Comments"};
  for (int i = 0; i < 22; ++i) {
    EXPECT_EQ(table_->horizontalHeaderItem(i)->text(), names[i]);
    // Width 0 hides a column.
    EXPECT_EQ(table_->isColumnHidden(i), panel_->window->fax_columns()[i].width == 0) << names[i];
  }
  // Closing the window writes the layout, so the setting is read only after this.
  panel_->window->close();
  EXPECT_EQ(ReadSetting("SavedSettings", "FaxColumns", ""), BuiltInFaxColumns() + ",");

  // A width dragged by the user is kept, in the display's units.
  panel_.reset();
  Start();
  const int char_width = panel_->window->fax_display().CharWidth();
  // Stands in for the drag. The setting counts in characters: at 7 px per character the section
  // becomes 210 px wide and is saved as 30.
  table_->horizontalHeader()->resizeSection(0, 30 * char_width);
  panel_->window->close();
  // The 11 characters take in the comma after the width, so a width of 300 would not pass as 30.
  EXPECT_EQ(ReadSetting("SavedSettings", "FaxColumns", "").substr(0, 11), "Company,30,");
}

TEST_F(FaxStatus, ALongLogIsReadAPageAtATimeAsItIsScrolled) {
  constexpr int kFaxes = 5000;
  {
    sqlite3* db = nullptr;
    CreateFaxControl(FaxControlRole::kDisplay);  // makes the store
    ASSERT_EQ(sqlite3_open(FaxStorePath().c_str(), &db), SQLITE_OK);
    // One transaction holds all the inserts; without it SQLite would commit each of the 5000 rows
    // by itself, which is far slower.
    std::string sql = "BEGIN;";
    for (int i = 1; i <= kFaxes; ++i)
      sql += "INSERT INTO fax_log(log, company) VALUES(2, 'Customer " + std::to_string(i) + "');";
    sql += "COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Start();
  // Shown, so that the display has its size and a page of rows in view.
  panel_->window->show();
  panel_->Find<QTabWidget>("sstMain")->setCurrentIndex(2);
  QApplication::processEvents();
  // Reads again now that the viewport has its real height, which decides how many rows are in
  // view.
  panel_->window->fax_display().Refresh();
  // The table has a row for every entry, so the scroll bar covers the whole log, though cells are
  // filled only for what was read.
  ASSERT_EQ(table_->rowCount(), kFaxes);
  EXPECT_EQ(Cell(0, 0), "Customer 1");
  EXPECT_EQ(table_->item(kFaxes - 1, 0), nullptr) << "rows out of view are not read";
  table_->scrollToBottom();
  // Gives the display a chance to read the last page before its cells are checked.
  QApplication::processEvents();
  EXPECT_EQ(Cell(kFaxes - 1, 0), "Customer 5000");
  EXPECT_EQ(Cell(kFaxes - 2, 0), "Customer 4999");
  // Clearing the log takes every entry.
  QTest::mouseDClick(table_->viewport(), Qt::LeftButton);
  ASSERT_TRUE(test::WaitUntil([&] { return table_->rowCount() == 0; }, 20000));
  panel_->window->hide();
}

TEST_F(FaxStatus, ASharedQueueShowsWhichServerSubmittedEachFax) {
  // A local object, so the server is gone before TearDown runs. The panel must let go of the
  // database earlier, hence the reset at the end of this test.
  test::PgCluster cluster;
  if (!cluster.ok())
    GTEST_SKIP() << "no PostgreSQL server for this test: " << cluster.reason();
  // Replaces the file path that IsolatedEnv put there, so the controls and the panel created from
  // here on use the cluster. IsolatedEnv's destructor removes the variable.
  setenv("TELQUIN_FAXDB", cluster.url().c_str(), 1);
  setenv("TELQUIN_FAX_SPOOL", (env_ / "spool").c_str(), 1);
  for (const char* server : {"alpha", "beta"}) {
    // QueuePendingFax makes a new control each time, so each fax is submitted under the name set
    // just before.
    setenv("TELQUIN_SERVER_NAME", server, 1);
    QueuePendingFax("5550111");
  }
  Start();
  // The server column comes after the 22 built-in ones, so its index is 22.
  ASSERT_EQ(table_->columnCount(), 23);
  EXPECT_EQ(table_->horizontalHeaderItem(22)->text(), "Server");
  ASSERT_EQ(table_->rowCount(), 2);
  EXPECT_EQ(Cell(0, 22), "alpha");
  EXPECT_EQ(Cell(1, 22), "beta");
  // The stored layout keeps its 22 columns.
  panel_->window->close();
  EXPECT_EQ(ReadSetting("SavedSettings", "FaxColumns", ""), BuiltInFaxColumns() + ",");
  panel_.reset();
  // Neither TearDown nor IsolatedEnv clears these two, and later tests in the same process would
  // see them.
  unsetenv("TELQUIN_SERVER_NAME");
  unsetenv("TELQUIN_FAX_SPOOL");
}

// The system's own text (Windows-1252 bytes) shows as its characters, from
// either store.
TEST_F(FaxStatus, TheSystemsTextIsShownAsItsCharactersFromEitherStore) {
  const std::string company = "Soci\xE9t\xE9 G\xE9n\xE9rale \x80 \x84\x93\x94";
  const QString shown =
      QString::fromUtf8("Soci\u00E9t\u00E9 G\u00E9n\u00E9rale \u20AC \u201E\u201C\u201D");
  auto queue = [&] {
    test::WritePages(run_ + "/P.TIF", {test::PatternPage(1700, 200, 1)}, 200, 200);
    auto fax = CreateFaxControl(FaxControlRole::kSend);
    fax->ImportFiles(run_ + "/P.FMF", run_ + "/P.TIF", 0);
    fax->SetFaxCompany(company);
    fax->SetFaxNumber("5550111");
    fax->SetFaxFiles(run_ + "/P.FMF");
    fax->SendFax();
  };
  queue();
  Start();
  ASSERT_EQ(table_->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0), shown);
  panel_.reset();

  test::PgCluster cluster;
  if (!cluster.ok())
    GTEST_SKIP() << "no PostgreSQL server for this test: " << cluster.reason();
  setenv("TELQUIN_FAXDB", cluster.url().c_str(), 1);
  setenv("TELQUIN_FAX_SPOOL", (env_ / "spool").c_str(), 1);
  queue();
  Start();
  ASSERT_EQ(table_->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0), shown);
  panel_.reset();
  unsetenv("TELQUIN_FAX_SPOOL");
}

TEST_F(FaxStatus, AnyMouseButtonOnTheModemListStartsADetection) {
  const std::vector<std::string> lines = SetSoftwareLines({"", "pace=2"});
  const std::string line = lines[0];
  Start();
  auto* list = panel_->Find<QListWidget>("lstFaxPort");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text().toStdString(), line);
  EXPECT_EQ(list->item(1)->text().toStdString(), lines[1]);
  // A marker: the count goes from 2 to 3 and can come back to 2 only if detection rebuilds the
  // list.
  list->addItem("stale line");
  // Press and release are sent apart, so the next check sees that the press alone starts the
  // detection.
  QTest::mousePress(list->viewport(), Qt::RightButton, {}, QPoint(5, 5));
  EXPECT_NE(QApplication::overrideCursor(), nullptr) << "hourglass while detecting";
  // ConfigurationDone refills the list and puts the pointer back.
  ASSERT_TRUE(test::WaitUntil([&] { return QApplication::overrideCursor() == nullptr; }, 20000));
  QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, QPoint(5, 5));
  // The count and the first name together show that the stale entry went and the real lines
  // stayed.
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text().toStdString(), line);
}

}  // namespace
}  // namespace telquin

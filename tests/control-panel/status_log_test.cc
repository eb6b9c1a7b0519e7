// The Status Log tab over a real message log: written by a running
// TelquinSrv, or by the server's own log writer where a test needs
// thousands of entries.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <filesystem>

#include "message_log.h"
#include "panel_support.h"
#include "panel_text.h"
#include "settings.h"

namespace telquin {
namespace {

// Shared setup for tests that compare the panel's text box with the log file on disk. A test that
// starts a server in the background keeps its pid in server_, so TearDown() still stops it when an
// assertion ends the test early.
class StatusLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, but TearDown() still runs, with server_
    // at -1.
    if (!test::ServerBuilt())
      GTEST_SKIP() << "TelquinSrv is not built";
  }
  void TearDown() override { test::StopServer(server_); }

  // Creates the panel and loads its form. It uses EXPECT_TRUE because the ASSERT macros return
  // without a value, which a function returning a panel cannot do. Files and settings that the
  // form reads while loading must be in place before this call.
  std::unique_ptr<test::Panel> Start(PanelOptions options = test::QuietOptions()) {
    auto panel = std::make_unique<test::Panel>(options);
    EXPECT_TRUE(panel->window->Form_Load());
    return panel;
  }
  std::string Home() const { return env_ / "home"; }
  std::string LogPath() const { return env_ / "home/Telquin.log"; }
  // Splits the text box into lines. Text ending in a newline leaves one empty piece after the
  // split, which is dropped: "b\na\n" gives b and a, and an empty box gives an empty list rather
  // than one empty line.
  static QStringList Lines(const test::Panel& panel) {
    QString text = panel.Find<QPlainTextEdit>("txtStatus")->toPlainText();
    QStringList lines = text.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
      lines.pop_back();
    return lines;
  }
  // The log's entries, newest first, one line per text line.
  QStringList Expected() const {
    // Reads the file afresh on each call, so the result covers only what the log holds now.
    // Entries are reversed but the lines inside one are not: the entries "a" and "b\r\nc" give b,
    // c, a.
    QStringList lines;
    auto entries = test::LogEntries(LogPath());
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
      lines << QString::fromStdString(*entry).split("\r\n");
    return lines;
  }
  static QString ServerVersion(const test::Panel& panel) {
    return panel.Find<QLabel>("lblTelquinSrvVersion")->text();
  }
  // Returns only after the server has exited, so the log is complete when the caller refreshes the
  // panel. A failed ASSERT_EQ leaves this helper only; the calling test goes on.
  void RunServer(int ticks) {
    pid_t pid = test::StartServer({"--ticks", std::to_string(ticks)}, {"TELQUIN_TICK_MS=50"});
    ASSERT_EQ(test::WaitExit(pid), 0);
  }
  // Polls the file, not the panel, and matches the whole text of an entry.
  bool WaitForEntry(const std::string& text) {
    return test::WaitUntil([&] {
      auto entries = test::LogEntries(LogPath());
      return std::find(entries.begin(), entries.end(), text) != entries.end();
    });
  }

  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;
  // Is -1 while no background server is running. A test that has waited for the exit itself must
  // set it back to -1, or TearDown() would be handed the pid of a process that is already gone.
  pid_t server_ = -1;
};

TEST_F(StatusLog, ShowsTheServersEntriesNewestFirst) {
  test::LinkServerIntoProgramFolder(Home());
  // Without detailed logging the "Check directory" entries looked for below would be missing. The
  // setting must be stored before the server runs.
  WriteSetting("Control", "DetailedLogging", "True");
  auto panel = Start();
  RunServer(3);
  panel->window->tmrMain_Timer();
  QStringList first = Expected();
  // Stops here on a short list, because front() and back() need entries and three detailed ticks
  // should leave more than the start and stop lines.
  ASSERT_GE(first.size(), 4);
  EXPECT_EQ(first.front(), "Telquin Service Stopped");
  EXPECT_EQ(first.back(), "Telquin Service Started");
  EXPECT_TRUE(first.contains("Check directory ''"));
  EXPECT_EQ(Lines(*panel), first);
  // Nothing new: nothing added.
  panel->window->tmrMain_Timer();
  EXPECT_EQ(Lines(*panel), first);

  // A restarted server starts its log over; its entries go on top of the
  // lines already shown.
  RunServer(1);
  panel->window->tmrMain_Timer();
  QStringList second = Expected();
  // Expected() now sees only the second run, so the lines of the first run have to come from the
  // list saved earlier.
  EXPECT_EQ(Lines(*panel), second + first);
  EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(StatusLog, LiveRefreshPicksUpTheDetailSwitch) {
  test::LinkServerIntoProgramFolder(Home());
  PanelOptions options = test::QuietOptions();
  // Here the panel's own timer does the refreshing; the test never calls tmrMain_Timer() itself.
  options.timer_interval_ms = 100;
  auto panel = Start(options);
  // A server that stops by itself after about four seconds.
  server_ = test::StartServer({"--ticks", "40"}, {"TELQUIN_TICK_MS=100"});
  // Newest entries come first, so the top line tells how far the refresh has got. An empty box
  // gives an empty string, as front() must not be called on an empty list.
  auto top = [&] {
    QStringList lines = Lines(*panel);
    return lines.isEmpty() ? QString() : lines.front();
  };
  ASSERT_TRUE(test::WaitUntil([&] { return top() == "Telquin Service Started"; }));
  // Detail entries appear once the running server has read the switch.
  panel->Find<QCheckBox>("chkDetail")->click();
  ASSERT_TRUE(test::WaitUntil([&] { return top() == "Check directory ''"; }));
  ASSERT_EQ(test::WaitExit(server_), 0);
  server_ = -1;
  // The panel may not have refreshed since the server wrote its last entry, so this waits for the
  // line. After that the log no longer changes and can be compared as a whole.
  ASSERT_TRUE(test::WaitUntil([&] { return top() == "Telquin Service Stopped"; }));
  // Every entry exactly once, in the order of the log.
  EXPECT_EQ(Lines(*panel), Expected());
}

TEST_F(StatusLog, ShowsNothingWhileTheVersionsDiffer) {
  // Without the server beside the panel its version is unknown.
  auto panel = Start();
  EXPECT_EQ(ServerVersion(*panel), "Unknown");
  RunServer(2);
  // Proves that the log has entries, so the empty box below comes from the version check and not
  // from an empty file.
  ASSERT_FALSE(test::LogEntries(LogPath()).empty());
  panel->window->tmrMain_Timer();
  EXPECT_EQ(Lines(*panel), QStringList());

  // A log of another version stays hidden however many entries it gets;
  // once the versions agree, it shows.
  panel.reset();
  test::LinkServerIntoProgramFolder(Home());
  // A new panel is loaded with the server in place, so ServerVersion() gives a real version to
  // write into the log header further down.
  panel = Start();
  MessageLogWriter writer;
  writer.OpenMessageFile(Home(), "9.99.9999");
  for (int i = 0; i < 5; ++i)
    writer.WriteMessage("other " + std::to_string(i), false, false);
  panel->window->tmrMain_Timer();
  EXPECT_EQ(Lines(*panel), QStringList());
  writer.OpenMessageFile(Home(), ServerVersion(*panel).toStdString());
  writer.WriteMessage("ours", false, false);
  panel->window->tmrMain_Timer();
  // Only "ours" may appear. The five entries written under the other version must not surface once
  // the versions agree.
  EXPECT_EQ(Lines(*panel), QStringList({"ours"}));
}

TEST_F(StatusLog, AfterClearLogOnlyTheNextEntryShows) {
  test::LinkServerIntoProgramFolder(Home());
  auto panel = Start();
  // Two ticks 3 seconds apart, then it stops by itself.
  server_ = test::StartServer({"--ticks", "2"}, {"TELQUIN_TICK_MS=3000"});
  ASSERT_TRUE(WaitForEntry("Telquin Service Started"));
  panel->window->tmrMain_Timer();
  ASSERT_EQ(Lines(*panel), QStringList({"Telquin Service Started"}));

  QTest::mouseClick(panel->Find<QPushButton>("cmdClearLog"), Qt::LeftButton);
  EXPECT_EQ(Lines(*panel), QStringList());
  // The first record is the header and entries start at record 2. A cleared log therefore has next
  // at 2 and high at no more than 1, and it keeps the version text, without which the panel would
  // hide later entries.
  LogRecord header = DecodeRecord(test::ReadFile(LogPath()).substr(0, kRecordSize));
  EXPECT_EQ(header.next, 2);
  EXPECT_LE(header.high, 1);
  EXPECT_EQ(QString::fromStdString(TrimmedText(header)), ServerVersion(*panel));

  // Its last entry is the only one after the clear.
  ASSERT_EQ(test::WaitExit(server_), 0);
  server_ = -1;
  panel->window->tmrMain_Timer();
  EXPECT_EQ(Lines(*panel), QStringList({"Telquin Service Stopped"}));
  EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(StatusLog, AnEntryWithLineBreaksShowsAsSeveralLinesInItsOrder) {
  test::LinkServerIntoProgramFolder(Home());
  // This folder is never created, so the server's check of its run directory fails and logs the
  // error.
  const std::string missing = env_ / "no-such-run-dir";
  WriteSetting("RunInfo", "Run Directory", missing);
  auto panel = Start();
  RunServer(1);
  panel->window->tmrMain_Timer();
  QStringList lines = Lines(*panel);
  EXPECT_EQ(lines, Expected());
  // Newest first orders the entries, not the lines inside one, so the message reads downwards from
  // here. The index must be at least 1: -1 means the line was not found, and the stop entry has to
  // stand above it.
  const auto start = lines.indexOf(QString::fromStdString("Check directory '" + missing + "'"));
  ASSERT_GE(start, 1);
  EXPECT_EQ(lines[start + 1], "An error has occured in tmrMain_Timer");
  EXPECT_TRUE(lines[start + 2].startsWith("Error # 76 - ")) << lines[start + 2].toStdString();
  EXPECT_EQ(lines[start + 3], "Faxing stopped until changes are made");
  EXPECT_EQ(lines.front(), "Telquin Service Stopped");
  // The log separates lines with "\r\n"; the text box must hold plain newlines only.
  EXPECT_FALSE(panel->Find<QPlainTextEdit>("txtStatus")->toPlainText().contains('\r'));
}

TEST_F(StatusLog, RingWalkOverAnOverwrittenLastRecord) {
  test::LinkServerIntoProgramFolder(Home());
  auto panel = Start();
  MessageLogWriter writer;
  writer.OpenMessageFile(Home(), ServerVersion(*panel).toStdString());
  auto write = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      writer.WriteMessage("entry " + std::to_string(i), false, false);
  };
  // Entry n goes to record n + 1, so these ten fill records 2 to 11 and the last one shown is in
  // record 11.
  write(1, 10);
  panel->window->tmrMain_Timer();
  QStringList old_lines;
  for (int i = 10; i >= 1; --i)
    old_lines << QString("entry %1").arg(i);
  ASSERT_EQ(Lines(*panel), old_lines);

  // The ring goes round once more and overwrites the last record shown: the
  // walk starts after the newest entry, so the oldest survivor (in the record
  // after the newest) is left out.
  write(11, 5009);
  panel->window->tmrMain_Timer();
  QStringList expected;
  for (int i = 5009; i >= 12; --i)
    expected << QString("entry %1").arg(i);
  EXPECT_EQ(Lines(*panel), expected + old_lines);
  // The text ends in a newline, which gives one empty block after the last line: 4998 new lines,
  // 10 old ones and 1 make 5009.
  EXPECT_EQ(panel->window->findChild<QPlainTextEdit*>("txtStatus")->blockCount(),
            expected.size() + old_lines.size() + 1);
}

TEST_F(StatusLog, RingWalkAcrossTheWrapSinceTheLastRefresh) {
  test::LinkServerIntoProgramFolder(Home());
  auto panel = Start();
  MessageLogWriter writer;
  writer.OpenMessageFile(Home(), ServerVersion(*panel).toStdString());
  // Fills records 2 to 4991, which leaves nine free records before the wrap.
  for (int i = 1; i <= 4990; ++i)
    writer.WriteMessage("entry " + std::to_string(i), false, false);
  panel->window->tmrMain_Timer();
  ASSERT_EQ(Lines(*panel).size(), 4990);
  ASSERT_EQ(Lines(*panel).front(), "entry 4990");
  // 9 entries fill records 4992 to 5000, 11 more go to records 2 to 12.
  for (int i = 4991; i <= 5010; ++i)
    writer.WriteMessage("entry " + std::to_string(i), false, false);
  panel->window->tmrMain_Timer();
  QStringList lines = Lines(*panel);
  // This is more than the 4999 entries the ring can hold, because lines already in the box stay
  // there after their records are overwritten.
  ASSERT_EQ(lines.size(), 5010);
  // ASSERT_EQ ends the test at the first wrong line instead of reporting thousands of shifted
  // ones.
  for (int i = 0; i < 5010; ++i)
    ASSERT_EQ(lines[i], QString("entry %1").arg(5010 - i)) << "line " << i;
}

TEST_F(StatusLog, ShowDatePrefixesNewLinesOnly) {
  test::LinkServerIntoProgramFolder(Home());
  auto panel = Start();
  MessageLogWriter writer;
  writer.OpenMessageFile(Home(), ServerVersion(*panel).toStdString());
  writer.WriteMessage("before", false, false);
  panel->window->tmrMain_Timer();
  panel->Find<QCheckBox>("chkDate")->click();
  EXPECT_EQ(ReadSetting("Control", "ShowDate", ""), "True");
  writer.WriteMessage("after", false, false);
  panel->window->tmrMain_Timer();
  QStringList lines = Lines(*panel);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[1], "before");
  // The third group is the hour. It is checked for 1 to 12 below, since the pattern alone would
  // also accept 00 or 13 beside AM or PM.
  QRegularExpression form(R"(^(\d\d)/(\d\d)/\d\d (\d\d):[0-5]\d:[0-5]\d (AM|PM) after$)");
  auto match = form.match(lines[0]);
  ASSERT_TRUE(match.hasMatch()) << lines[0].toStdString();
  EXPECT_GE(match.captured(3).toInt(), 1);
  EXPECT_LE(match.captured(3).toInt(), 12);
  // Record 1 is the header and "before" is in record 2, so "after" starts at an offset of two
  // records. Comparing with the date stored there keeps the test independent of the current time.
  LogRecord entry = DecodeRecord(test::ReadFile(LogPath()).substr(2 * kRecordSize, kRecordSize));
  EXPECT_EQ(lines[0].toStdString(), LogDateText(entry.date) + " after");
}

TEST_F(StatusLog, CopyLogPutsThePlainTextOnTheClipboard) {
  test::LinkServerIntoProgramFolder(Home());
  auto panel = Start();
  MessageLogWriter writer;
  writer.OpenMessageFile(Home(), ServerVersion(*panel).toStdString());
  writer.WriteMessage("one", false, false);
  writer.WriteMessage("two\r\nthree", false, false);
  panel->window->tmrMain_Timer();
  // A known old value shows that the click really replaces the clipboard.
  QApplication::clipboard()->setText("old");
  QTest::mouseClick(panel->Find<QPushButton>("cmdClip"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "two\nthree\none\n");
}

TEST_F(StatusLog, ErrorsShowTheDetailedBox) {
  // The log's name is taken by a folder: it cannot be opened.
  std::filesystem::create_directories(LogPath());
  // Loading the form reports the failed open once, yet Form_Load() still returns true, as Start()
  // expects.
  auto panel = Start();
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_TRUE(desktop_.messages[0].text.startsWith(
      "An error has occured.\r\n\tProcedure: OpenMessageFile\r\n\tExtra Info: \r\n"
      "\tError Number: "))
      << desktop_.messages[0].text.toStdString();
  EXPECT_TRUE(desktop_.messages[0].text.contains(QString::fromStdString(LogPath())));
  // The refresh has nothing to read and says nothing more.
  panel->window->tmrMain_Timer();
  EXPECT_EQ(desktop_.messages.size(), 1u);
  // Unlike the refresh, a clear the user asked for must report its failure, and it names the step
  // that failed in the extra info.
  QTest::mouseClick(panel->Find<QPushButton>("cmdClearLog"), Qt::LeftButton);
  ASSERT_EQ(desktop_.messages.size(), 2u);
  EXPECT_TRUE(desktop_.messages[1].text.startsWith(
      "An error has occured.\r\n\tProcedure: cmdClearLog_Click\r\n\tExtra Info: Lock Log File\r\n"
      "\tError Number: 52\r\n\tError Description: "))
      << desktop_.messages[1].text.toStdString();
  EXPECT_EQ(desktop_.messages[1].icon, QMessageBox::Critical);
  EXPECT_EQ(desktop_.messages[1].title, "Telquin");
}

}  // namespace
}  // namespace telquin

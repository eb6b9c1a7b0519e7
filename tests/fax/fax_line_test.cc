// Real fax calls over the software line, through the queue runner.

#include <gtest/gtest.h>
#include <spandsp.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "app_error.h"
#include "fax_control.h"
#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/software_line.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;

// Sends faxes from the queue over a simulated line and checks what the logs say and what the far
// end received. A test usually adds a line, queues a fax with Send, starts the queue runner on the
// sending control, and polls with WaitFinished until the fax reaches a final log. Separate
// checking controls read the logs, so results come through the shared store and not from the
// sender's own state. The received image is then compared with pages_, the dots that SetUp wrote.
// Controls are locals of the test body, so they are gone before env_ is torn down.
class FaxLine : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_ = {test::PatternPage(1700, 2200, 0), test::PatternPage(1700, 2200, 1),
              test::PatternPage(1700, 2200, 2)};
    test::WritePages(env_ / "INVOICE1.TIF", pages_, 200, 200);
  }

  // Only queues the fax; no call is made until a queue runner is started. The job name becomes
  // both the fax file's name and the user data, so jobs that share a folder need different names.
  int32_t Send(FaxControl& control, const std::string& job = "INVOICE1") {
    control.ImportFiles(env_ / (job + ".FMF"), env_ / "INVOICE1.TIF", 0);
    control.SetFaxCompany("Acme");
    control.SetFaxNumber("555-0199");
    control.SetFaxID("ORBISTON");
    control.SetFaxUserData(job);
    control.SetFaxFiles(env_ / (job + ".FMF"));
    control.SendFax();
    // Read straight after SendFax, because it refers to the fax this control queued last.
    return control.FaxLogID();
  }

  // Waits until the fax leaves the pending and sending logs; returns its log.
  int WaitFinished(int32_t id, std::chrono::seconds limit = 60s) {
    // A control of its own, so changing the selected log does not disturb the sender.
    auto checker = CreateFaxControl(FaxControlRole::kCheck);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Logs 0 and 1 are searched too, but a match there does not end the wait; the result is 2 or
      // 3.
      for (int16_t log = 0; log <= 3; ++log) {
        checker->SetLog(log);
        for (int32_t i = 0; i < checker->LogEntries(); ++i)
          if (checker->LogID(i) == id && log >= 2)
            return log;
      }
      std::this_thread::sleep_for(50ms);
    }
    // No log has this number, so a timeout fails the caller's comparison with the expected log.
    return -1;
  }

  // Gives an empty row when the fax is not in that log. Callers that index the result directly
  // must already know the fax is there, usually from WaitFinished.
  std::vector<std::string> Row(int16_t log, int32_t id, std::string* fax_file = nullptr) {
    auto checker = CreateFaxControl(FaxControlRole::kCheck);
    checker->SetLog(log);
    for (int32_t i = 0; i < checker->LogEntries(); ++i)
      if (checker->LogID(i) == id) {
        if (fax_file != nullptr)
          *fax_file = checker->LogFaxFile(i);
        return checker->LogRow(i);
      }
    return {};
  }

  test::IsolatedEnv env_;
  std::vector<test::Page> pages_;
};

TEST_F(FaxLine, AFaxGoesThroughTheLogsAndArrivesDotForDot) {
  AddSoftwareLine();
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  int32_t id = Send(*sender);
  sender->StartQueueRunner();
  ASSERT_EQ(WaitFinished(id), kFaxLogCompleted);

  std::vector<std::string> row = Row(kFaxLogCompleted, id);
  // Checked with ASSERT because the lines below index columns as far as 17.
  ASSERT_EQ(row.size(), 22u);
  EXPECT_EQ(row[5], "Sent 3 page(s)");
  EXPECT_EQ(row[7], "3");       // pages
  EXPECT_EQ(row[8], "3");       // pages sent
  EXPECT_EQ(row[10], "14400");  // V.17
  EXPECT_EQ(row[11], "Fine");
  EXPECT_GT(std::stoi(row[12]), 10);       // line seconds
  EXPECT_EQ(row[13], "0");                 // hang-up code: normal
  EXPECT_EQ(row[16], "TELQUIN SOFTLINE");  // the far end's ident
  EXPECT_EQ(row[17], "Software line");

  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  checker->SetLog(kFaxLogReceived);
  // The software line files what it receives in the same store, so one call leaves an entry in the
  // completed log and another in the received log.
  ASSERT_EQ(checker->LogEntries(), 1);
  std::vector<std::string> received = checker->LogRow(0);
  EXPECT_EQ(received[0], "ORBISTON");  // who sent it
  EXPECT_EQ(received[5], "Received");
  EXPECT_EQ(received[7], "3");
  std::string image = checker->LogFaxFile(0);
  // A prefix test: the received image must lie inside the spool folder.
  EXPECT_EQ(image.rfind(FaxSpoolFolder() + "/", 0), 0u) << image;

  std::vector<test::ReadPage> got = test::ReadPages(image);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].compression, COMPRESSION_CCITTFAX4);
    // The offset 14 is the margin the import adds to a 1700-dot page, so this compares the
    // original page with the one that went through import, call and filing.
    EXPECT_EQ(test::DifferentDots(pages_[i], got[i].page, 14), 0) << "page " << i;
  }
}

TEST_F(FaxLine, TheBannerIsDrawnAboveEveryPage) {
  AddSoftwareLine();
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  // An option is set in two steps: the first call selects it by name and the second gives its
  // value. The 30 here is the strip height that the comparisons below use as the page's top
  // offset.
  sender->SetServerOption("BannerSize");
  sender->SetServerOptionSetting("30");
  sender->SetFaxBanner("%d %t|%i|Page %c of %p");
  int32_t id = Send(*sender);
  sender->StartQueueRunner();
  ASSERT_EQ(WaitFinished(id), kFaxLogCompleted);
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  checker->SetLog(kFaxLogReceived);
  ASSERT_EQ(checker->LogEntries(), 1);
  std::vector<test::ReadPage> got = test::ReadPages(checker->LogFaxFile(0));
  ASSERT_EQ(got.size(), 3u);
  // Ink is counted per page because the page number is the part of the banner that changes, so two
  // strips with equal counts would suggest the same text on both.
  std::vector<long> strip_black;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(test::DifferentDots(pages_[i], got[i].page, 14, 30), 0) << "page " << i;
    long black = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < got[i].page.width; ++x)
        black += got[i].page.At(x, y);
    EXPECT_GT(black, 300) << "page " << i;
    strip_black.push_back(black);
  }
  // "Page 1 of 3" and "Page 2 of 3" differ.
  EXPECT_NE(strip_black[0], strip_black[1]);
}

TEST_F(FaxLine, AFarEndThatFailsGivesAFailedEntryWithTheReason) {
  struct Case {
    const char* options;
    int pages_received;  // -1: nothing filed
  };
  const Case cases[] = {{"noanswer", -1}, {"hangup=1", 1}};
  for (const Case& c : cases) {
    // Declared first in the loop body, so it outlives the controls made after it. The fax files
    // still go under the fixture's env_.
    test::IsolatedEnv env;  // a store of its own for each case
    AddSoftwareLine(c.options);
    auto sender = CreateFaxControl(FaxControlRole::kSend);
    // The first letter of the options keeps the two fax files apart: FAILn and FAILh.
    int32_t id = Send(*sender, std::string("FAIL") + c.options[0]);
    sender->StartQueueRunner();
    ASSERT_EQ(WaitFinished(id), kFaxLogFailed) << c.options;
    std::vector<std::string> row = Row(kFaxLogFailed, id);
    EXPECT_EQ(row[5].rfind("Failed: ", 0), 0u) << row[5];
    EXPECT_NE(row[13], "0") << c.options;  // hang-up code
    // Fewer than the three pages of the fax may count as sent, even when one page got through
    // before the hang-up.
    EXPECT_LT(std::stoi(row[8]), 3) << c.options;
    auto checker = CreateFaxControl(FaxControlRole::kCheck);
    checker->SetLog(kFaxLogReceived);
    // A call that was not answered files nothing at the far end, while one broken off after a page
    // still files that page.
    if (c.pages_received < 0) {
      EXPECT_EQ(checker->LogEntries(), 0) << c.options;
    } else {
      ASSERT_EQ(checker->LogEntries(), 1) << c.options;
      EXPECT_EQ(checker->LogRow(0)[7], std::to_string(c.pages_received));
      EXPECT_EQ(test::ReadPages(checker->LogFaxFile(0)).size(),
                static_cast<size_t>(c.pages_received));
    }
  }
}

// A call's limit follows the fax it carries; one that runs past it, or is
// cut short by a stop, ends as a dropped call.
TEST_F(FaxLine, ACallEndsAtItsLimitOrAtAStopAsDropped) {
  const std::string fax_file = env_ / "LIMIT.FMF";
  auto control = CreateFaxControl(FaxControlRole::kDisplay);
  control->ImportFiles(fax_file, env_ / "INVOICE1.TIF", 0);
  const std::string received = env_ / "rx.tif";

  auto call = [&](double limit, std::function<fax::CallStop()> stop) {
    fax::lines::SoftwareLine line("Software line", {}, [&] { return received; }, {});
    fax::lines::SendRequest request{"555-0199", fax_file, "ORBISTON", {limit, std::move(stop)}};
    return fax::lines::SendOnLine(line, request);
  };
  fax::lines::SendReport whole = call(0, {});
  EXPECT_TRUE(whole.outcome.success) << whole.outcome.status;
  EXPECT_LT(whole.details.line_seconds, fax::CallLineLimit(fax_file));

  fax::lines::SendReport limited = call(20, {});
  EXPECT_FALSE(limited.outcome.success);
  EXPECT_EQ(limited.outcome.hangup_code, T30_ERR_CALLDROPPED) << limited.outcome.status;
  EXPECT_NEAR(limited.details.line_seconds, 20, 1);

  fax::lines::SendReport stopped = call(0, [] { return fax::CallStop::kCut; });
  EXPECT_FALSE(stopped.outcome.success);
  // Stopped before the far end answered: nothing can have arrived.
  EXPECT_TRUE(stopped.outcome.not_reached);
  EXPECT_NE(stopped.outcome.status.find("given up before the far end answered"), std::string::npos)
      << stopped.outcome.status;
  EXPECT_LT(stopped.details.line_seconds, 2);
}

TEST_F(FaxLine, RetriesAreMadeAndCountedBeforeTheFaxFails) {
  AddSoftwareLine("noanswer");
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  sender->SetFaxRetries(2);
  // No wait between attempts, so all of them fit within WaitFinished's 60 seconds.
  sender->SetFaxRetryInterval(0);
  int32_t id = Send(*sender);
  sender->StartQueueRunner();
  ASSERT_EQ(WaitFinished(id), kFaxLogFailed);
  // Column 6 counts the retries made, which must reach the number asked for before the fax is
  // filed as failed.
  EXPECT_EQ(Row(kFaxLogFailed, id)[6], "2");
}

TEST_F(FaxLine, WithoutADeviceTheFaxWaitsAndSaysWhy) {
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  int32_t id = Send(*sender);
  sender->StartQueueRunner();
  // Gives the runner time to look at the queue and write its reason into the entry. The fax must
  // still be pending afterwards.
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> row = Row(kFaxLogPending, id);
  ASSERT_FALSE(row.empty());
  EXPECT_NE(row[5].find("Waiting for a fax device"), std::string::npos) << row[5];
  // Adding the line lets it go.
  AddSoftwareLine();
  // The runner was started before the line existed, so it has to notice a device that is added
  // while it runs.
  EXPECT_EQ(WaitFinished(id), kFaxLogCompleted);
}

TEST_F(FaxLine, FourLinesSendFourFaxesAtOnceInPriorityOrder) {
  // Paced, so each call holds its line as a modem would.
  SetSoftwareLines({"pace=10", "pace=10", "pace=10", "pace=10"});
  test::WritePages(env_ / "SMALL.TIF", {test::PatternPage(1700, 300, 0)}, 200, 200);
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  sender->ImportFiles(env_ / "SMALL.FMF", env_ / "SMALL.TIF", 0);
  sender->SetFaxNumber("555");
  sender->SetFaxFiles(env_ / "SMALL.FMF");
  std::vector<int32_t> ids;
  // All nine are queued before the runner starts. With the runner already going, the first four
  // would be taken before the urgent one, queued last, was there to overtake them.
  for (int i = 0; i < 9; ++i) {
    sender->SetFaxPriority(i == 8 ? "Urgent" : "Normal");
    sender->SendFax();
    ids.push_back(sender->FaxLogID());
  }
  sender->StartQueueRunner();

  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  int most_at_once = 0;
  std::set<int32_t> first_sent;
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The sending log is read before the completed log, and the order matters. If nothing has
    // completed by the second read, every fax just seen sending was among the first taken. Read
    // the other way round, a fax could finish in between and its successor would be counted too.
    checker->SetLog(kFaxLogSending);
    const int32_t sending = checker->LogEntries();
    std::vector<int32_t> seen;
    for (int32_t i = 0; i < sending; ++i)
      seen.push_back(checker->LogID(i));
    checker->SetLog(kFaxLogCompleted);
    const int32_t completed = checker->LogEntries();
    if (completed == 9)
      break;
    // Faxes seen sending before any had finished were the first taken.
    if (completed == 0)
      first_sent.insert(seen.begin(), seen.end());
    // Keeps the highest count seen; the short sleep below makes it unlikely that the moment with
    // all four lines busy is missed.
    most_at_once = std::max<int>(most_at_once, sending);
    std::this_thread::sleep_for(5ms);
  }
  checker->SetLog(kFaxLogCompleted);
  ASSERT_EQ(checker->LogEntries(), 9);
  // Four lines and nine faxes: fewer would mean a line stood idle, more would mean one carried two
  // calls.
  EXPECT_EQ(most_at_once, 4);
  // The urgent fax, queued last, is among the first taken; then the oldest.
  EXPECT_EQ(first_sent, (std::set<int32_t>{ids[8], ids[0], ids[1], ids[2]}));
  // The set drops repeats, so it equals the four names only if every line carried at least one of
  // the faxes.
  std::set<std::string> ports;
  for (int32_t id : ids)
    ports.insert(Row(kFaxLogCompleted, id)[17]);
  EXPECT_EQ(ports, (std::set<std::string>{"Software line", "Software line 2", "Software line 3",
                                          "Software line 4"}));
  checker->SetLog(kFaxLogReceived);
  EXPECT_EQ(checker->LogEntries(), 9);
}

TEST_F(FaxLine, AStopDuringACallEndsItAtOnceAndTheFaxIsNeverSentAgain) {
  AddSoftwareLine("pace=1");  // tens of seconds, as on a real line
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  int32_t id = Send(*sender);
  sender->StartQueueRunner();
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  int16_t log = kFaxLogPending;
  std::string status;
  // Polls for up to 600 * 20 ms = 12 seconds, which leaves room for the runner to pick the fax up.
  for (int i = 0; i < 600 && log != kFaxLogSending; ++i) {
    checker->FindLogEntry(id, log, status);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(log, kFaxLogSending);
  // Lets the call get under way, so that the stop falls in the middle of it.
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  // Destroying the control also stops its queue runner. That has to break the call off, since
  // waiting for its end would take far longer than the 2 seconds allowed.
  sender.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // The checker is still usable because the entry lives in the store and not in the destroyed
  // sender.
  ASSERT_TRUE(checker->FindLogEntry(id, log, status));
  EXPECT_EQ(log, kFaxLogFailed);
  EXPECT_NE(status.find("stopped during this call"), std::string::npos) << status;

  // A new runner leaves it failed.
  auto again = CreateFaxControl(FaxControlRole::kSend);
  // The line is still set up, so a fax put back in the queue would be picked up within the second
  // that follows.
  again->StartQueueRunner();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(checker->FindLogEntry(id, log, status));
  EXPECT_EQ(log, kFaxLogFailed);
}

TEST_F(FaxLine, LineOptionsAreCheckedWhenTheLineIsAdded) {
  // Covers zero, a missing number, text in place of a number, a number out of range and an unknown
  // option name.
  for (const char* bad : {"pace=0", "pace=", "pace=x", "pace=99999", "speed=2"})
    EXPECT_THROW(AddSoftwareLine(bad), AppError) << bad;
  EXPECT_THROW(SetSoftwareLines({}), AppError);
  // Options for one line are joined with a semicolon. The first line has no number in its name and
  // the second gets a 2.
  EXPECT_EQ(SetSoftwareLines({"pace=3;hangup=2", ""}),
            (std::vector<std::string>{"Software line", "Software line 2"}));
}

TEST_F(FaxLine, TwoProcessesShareTheStoreAndNothingIsLostOrSentTwice) {
  constexpr int kFaxes = 12;
  AddSoftwareLine();
  // The fax file for the child, made before any thread runs.
  {
    // The block ends this control before the fork, so the child opens one of its own instead of
    // inheriting it.
    auto maker = CreateFaxControl(FaxControlRole::kCheck);
    test::WritePages(env_ / "SMALL.TIF", {test::PatternPage(1700, 300, 0)}, 200, 200);
    maker->ImportFiles(env_ / "SMALL.FMF", env_ / "SMALL.TIF", 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A second program: queues faxes and reads the logs meanwhile.
    int status = 0;
    // Nothing may be thrown past this point, or the child would go on inside its copy of the test
    // program. An error is turned into exit status 1 for the parent to see.
    try {
      auto queuer = CreateFaxControl(FaxControlRole::kCheck);
      for (int i = 0; i < kFaxes; ++i) {
        queuer->SetFaxNumber("555");
        queuer->SetFaxUserData("child" + std::to_string(i));
        queuer->SetFaxFiles(env_ / "SMALL.FMF");
        queuer->SendFax();
        // Reads all five logs after each fax, so that reading overlaps with the parent's runner
        // moving entries between them.
        for (int16_t log = 0; log <= 4; ++log) {
          queuer->SetLog(log);
          for (int32_t e = 0; e < queuer->LogEntries(); ++e)
            queuer->LogStatus(e);
        }
      }
    } catch (...) {
      status = 1;
    }
    // Leaves without running destructors or exit handlers. The child holds a copy of the fixture,
    // whose clean-up belongs to the parent.
    _exit(status);
  }
  // Created after the fork, so the runner belongs to the parent alone and the child just queues.
  auto sender = CreateFaxControl(FaxControlRole::kSend);
  sender->StartQueueRunner();
  // Meanwhile this process reads and queues as well.
  std::vector<int32_t> own;
  for (int i = 0; i < 3; ++i) {
    sender->SetFaxNumber("555");
    sender->SetFaxFiles(env_ / "SMALL.FMF");
    sender->SendFax();
    own.push_back(sender->FaxLogID());
  }
  int status = -1;
  // Once the child has ended with status 0, all its faxes are in the queue and the total to wait
  // for is fixed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  int32_t completed = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    checker->SetLog(kFaxLogCompleted);
    completed = checker->LogEntries();
    // 12 from the child and 3 from this process make 15. They share one line, so they go out one
    // after another.
    if (completed == kFaxes + 3)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(completed, kFaxes + 3);
  // Duplicates collapse in the set, so 15 distinct ids show that the two processes were never
  // given the same one.
  std::set<int32_t> ids;
  for (int32_t i = 0; i < completed; ++i)
    ids.insert(checker->LogID(i));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kFaxes + 3));
  for (int32_t id : own)
    EXPECT_EQ(ids.count(id), 1u);
  for (int16_t log : {kFaxLogPending, kFaxLogSending, kFaxLogFailed}) {
    checker->SetLog(log);
    EXPECT_EQ(checker->LogEntries(), 0) << log;
  }
  // Each fax was received exactly once.
  checker->SetLog(kFaxLogReceived);
  // Counted at the receiving end, because a fax sent twice could still have a single completed
  // entry but would arrive as a sixteenth.
  EXPECT_EQ(checker->LogEntries(), kFaxes + 3);
}

}  // namespace
}  // namespace telquin

// What really happens on telephone lines, over the emulated modem pair with
// our Class 1 lines on both ends: a line too poor for the fast modulations,
// a far end that is no fax, a receiver that disconnects after a page. Each
// call must end with the cause named, T.30's completion code, and the
// retry the queue runner owes it.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
// Stands ahead of spandsp.h because a macro reaches a header only if it is defined before the
// include.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fax_control.h"
#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/class1_line.h"
#include "modem_pair.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fax file of `pages` small pattern pages (fine resolution).
std::string FaxFile(const std::string& path, int pages) {
  std::vector<fax::Bitmap> bitmaps;
  for (int i = 0; i < pages; ++i) {
    // The last argument grows with the page (60, 61, 62 for three pages), so each page is made
    // from a value of its own.
    test::Page page = test::PatternPage(fax::kFaxWidth, 400, 60 + i);
    fax::Bitmap bitmap;
    bitmap.width = page.width;
    bitmap.height = page.height;
    bitmap.x_dpi = 204;
    bitmap.y_dpi = 196;
    bitmap.dots = page.dots;
    bitmaps.push_back(bitmap);
  }
  fax::WriteFaxFile(path, bitmaps);
  return path;
}

// Our Class 1 line answering on `side` of the pair, in a thread of its own.
class Answerer {
 public:
  Answerer(test::ModemPair& pair, int side, const std::string& image) {
    fax::lines::Class1Settings settings;
    settings.port_path = pair.path(side);
    settings.port_name = "Modem 1";
    settings.answers = true;
    line_ = std::make_unique<fax::lines::Class1Line>(settings);
    // The image path is captured by value: the constructor's parameter may refer to a temporary,
    // such as folder + "/rx.tif", that is gone long before the thread uses it.
    thread_ = std::thread([this, image] {
      // Stops after 120 waits without a call, or sooner once stop_ is set. The flag is read only
      // between waits, so it never cuts short a fax that is already being received.
      for (int waited = 0; waited < 120 && !stop_; ++waited)
        if (line_->WaitForCall(500)) {
          report_ = fax::lines::ReceiveOnLine(*line_, {image, "ANSWERER", {}, -1});
          return;
        }
    });
  }
  // Joins before any member is destroyed: the thread uses line_, stop_ and report_, and destroying
  // a std::thread that is still joinable ends the process.
  ~Answerer() { Join(); }
  // Ends the waiting and hands back what was received. A call in progress is first received to its
  // end; if none came, the report is still the default one. The join also makes it safe to read
  // report_ without a lock. A second call, such as the destructor's, finds nothing to join. The
  // reference is good only while the Answerer lives.
  const fax::lines::ReceiveReport& Join() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    return report_;
  }

 private:
  std::unique_ptr<fax::lines::Class1Line> line_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  fax::lines::ReceiveReport report_;
};

// Makes one call and returns when it is over. The line is local, so it is gone again by the time
// the caller sees the report.
fax::lines::SendReport SendFrom(test::ModemPair& pair, int side, const std::string& fax_file) {
  fax::lines::Class1Settings settings;
  settings.port_path = pair.path(side);
  settings.port_name = "Modem 2";
  fax::lines::Class1Line line(settings);
  return fax::lines::SendOnLine(line, {"5550100", fax_file, "ORBISTON", {}});
}

// Begins with a space so that it can be appended straight to a status: 7 gives " (code 7)".
std::string CodeText(int code) {
  return " (code " + std::to_string(code) + ")";
}

const std::string kNotFax =
    "Failed: no fax machine answered: no fax signal came from the far end (a person or another "
    "device may have answered)" +
    CodeText(T30_ERR_T0_EXPIRED);

// The cases below fill this by position, so a field that is moved or inserted here must be moved
// in every case too.
struct FaultCase {
  const char* name;
  std::function<void(test::ModemPair&)> fault;  // on the pair before the call
  int pages;                                    // in the fax sent
  bool answered_by_fax;
  // What the sender's outcome must say.
  bool success;
  // Compared whole, so any change to the wording of a status, its code suffix included, shows up
  // here.
  std::string status;
  int completion;
  int pages_sent;
  int speed;  // 0: not checked
  // The AT+FTM codes the sender went through, in order (empty: not checked).
  std::vector<int> carriers;
};

struct FaultResult {
  fax::lines::SendReport sent;
  fax::lines::ReceiveReport received;
  std::vector<int> carriers;
};

// T.30 steps down V.17 14400 -> 12000 -> 9600, V.29 9600, V.17 7200, V.29
// 7200, V.27ter 4800 -> 2400; each step sends TCF once.
TEST(FaxLineFaults, EachFaultOfTheLineEndsWithItsCauseAndCode) {
  // Side 1 sends and side 0 answers in every case, so garbling is set on side 1, whose carriers
  // bear the training and the pages, and a far end that misbehaves on side 0. Where a fax gets
  // through, its last carrier code stands twice: in 145, 121, 97, 96, 96 the first 96 is the
  // training that succeeded and the second the page. With every speed garbled no page follows, so
  // each code stands once, down to 24.
  const std::vector<FaultCase> cases = {
      {"V.17 garbled: V.29 carries the fax",
       [](test::ModemPair& pair) { pair.GarbleFastCarriers(1, test::ModemPair::kV17); },
       1,
       true,
       true,
       "Sent 1 page(s)",
       T30_ERR_OK,
       1,
       9600,
       {145, 121, 97, 96, 96}},
      {"V.17 and V.29 garbled: V.27ter carries the fax",
       [](test::ModemPair& pair) {
         pair.GarbleFastCarriers(1, test::ModemPair::kV17 | test::ModemPair::kV29);
       },
       1,
       true,
       true,
       "Sent 1 page(s)",
       T30_ERR_OK,
       1,
       4800,
       {145, 121, 97, 96, 73, 72, 48, 48}},
      {"every speed garbled",
       [](test::ModemPair& pair) {
         pair.GarbleFastCarriers(
             1, test::ModemPair::kV17 | test::ModemPair::kV29 | test::ModemPair::kV27ter);
       },
       1,
       true,
       false,
       "Failed: the line is too poor for fax: training failed at every speed both ends offer, "
       "down to the slowest" +
           CodeText(T30_ERR_CANNOT_TRAIN),
       T30_ERR_CANNOT_TRAIN,
       0,
       0,
       {145, 121, 97, 96, 73, 72, 48, 24}},
      {"a silent far end",
       [](test::ModemPair& pair) { pair.AnswerAsNotFax(0, test::ModemPair::NotFax::kSilence); },
       1,
       false,
       false,
       kNotFax,
       T30_ERR_T0_EXPIRED,
       0,
       0,
       {}},
      {"a person answers",
       [](test::ModemPair& pair) { pair.AnswerAsNotFax(0, test::ModemPair::NotFax::kVoice); },
       1,
       false,
       false,
       kNotFax,
       T30_ERR_T0_EXPIRED,
       0,
       0,
       {}},
      {"DCN in place of page 2's confirmation",
       [](test::ModemPair& pair) { pair.DisconnectAtPage(0, 2); },
       3,
       true,
       false,
       "Failed: the far end disconnected (DCN) after a page instead of confirming it" +
           CodeText(T30_ERR_TX_BADPG) + "; the far end confirmed 1 of 3 page(s)",
       T30_ERR_TX_BADPG,
       1,
       14400,
       {}},
  };
  test::IsolatedEnv env;
  // Sized before the threads start and never resized: each thread writes only to its own element,
  // so no lock is needed.
  std::vector<FaultResult> results(cases.size());
  std::vector<std::thread> calls;
  // The calls run side by side, each on a pair of its own, in real time.
  for (size_t i = 0; i < cases.size(); ++i)
    calls.emplace_back([&, i] {
      const FaultCase& c = cases[i];
      test::ModemPair pair;
      // The fault must be in place before either end opens its line. The pair is declared ahead of
      // the answerer, so it outlives the answerer's thread.
      c.fault(pair);
      const std::string folder = env / ("case" + std::to_string(i));
      fs::create_directory(folder);
      std::unique_ptr<Answerer> answerer;
      // Without an answerer, the pair itself plays the silent or speaking far end.
      if (c.answered_by_fax)
        answerer = std::make_unique<Answerer>(pair, 0, folder + "/rx.tif");
      results[i].sent = SendFrom(pair, 1, FaxFile(folder + "/fax.fmf", c.pages));
      // The sender may be done before the receiver has finished its side, so the report is taken
      // only after the join.
      if (answerer)
        results[i].received = answerer->Join();
      results[i].carriers = pair.FastCarriersSent(1);
    });
  for (std::thread& call : calls)
    call.join();

  // Results are checked after all calls have ended, on the test's own thread, where a failing
  // ASSERT can leave the test.
  for (size_t i = 0; i < cases.size(); ++i) {
    const FaultCase& c = cases[i];
    const fax::SendOutcome& out = results[i].sent.outcome;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out.success, c.success);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.hangup_code, c.completion);
    EXPECT_EQ(out.pages_sent, c.pages_sent);
    // Speed alone can't tell V.17 9600 from V.29 9600; the carrier codes below do, 97 against 96.
    if (c.speed != 0) {
      EXPECT_EQ(out.speed, c.speed);
    }
    if (!c.carriers.empty()) {
      EXPECT_EQ(results[i].carriers, c.carriers);
    }
    // A call that was picked up by something other than a fax counts as not reached.
    EXPECT_EQ(results[i].sent.details.reached, c.answered_by_fax);
    if (c.success) {
      ASSERT_TRUE(results[i].received.received) << results[i].received.status;
      EXPECT_EQ(results[i].received.received->status, "Received");
      EXPECT_EQ(results[i].received.received->speed, c.speed);
    }
  }
}

// The queue runner owes each failure its retries (FaxRetries); a fax the far
// end has partly confirmed says so in every status that follows, so that
// nobody sends it again unaware.
TEST(FaxLineFaults, TheQueueRunnerRetriesAFaultAndNamesWhatArrived) {
  struct Case {
    const char* name;
    std::function<void(test::ModemPair&)> fault;
    int pages;
    int retries;
    int16_t log;  // where the fax is after the first call
    // With a retry left, the failure's text follows "Retry 1 of N waiting after"; with none, it
    // stands alone and the fax is in the failed log.
    std::string status;
  };
  const Case cases[] = {
      {"every speed garbled",
       [](test::ModemPair& pair) {
         pair.GarbleFastCarriers(
             1, test::ModemPair::kV17 | test::ModemPair::kV29 | test::ModemPair::kV27ter);
       },
       1, 1, kFaxLogPending,
       "Retry 1 of 1 waiting after Failed: the line is too poor for fax: training failed at "
       "every speed both ends offer, down to the slowest" +
           CodeText(T30_ERR_CANNOT_TRAIN)},
      {"DCN in place of page 2's confirmation",
       [](test::ModemPair& pair) { pair.DisconnectAtPage(0, 2); }, 3, 2, kFaxLogPending,
       "Retry 1 of 2 waiting after Failed: the far end disconnected (DCN) after a page instead of "
       "confirming it" +
           CodeText(T30_ERR_TX_BADPG) + "; the far end confirmed 1 of 3 page(s)"},
      {"DCN, no retries left", [](test::ModemPair& pair) { pair.DisconnectAtPage(0, 2); }, 3, 0,
       kFaxLogFailed,
       "Failed: the far end disconnected (DCN) after a page instead of confirming it" +
           CodeText(T30_ERR_TX_BADPG) + "; the far end confirmed 1 of 3 page(s)"},
  };
  // These cases run one after another, unlike the calls above: setenv changes the environment of
  // the whole process, and each case needs its own ports and lock folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::IsolatedEnv env;
    fs::create_directory(env / "lock");
    setenv("TELQUIN_LOCK_DIR", (env / "lock").c_str(), 1);
    test::ModemPair pair;
    c.fault(pair);
    setenv("TELQUIN_FAX_PORTS", pair.path(1).c_str(), 1);
    {
      auto display = CreateFaxControl(FaxControlRole::kDisplay);
      int done = 0;
      display->OnConfigurationDone([&] { ++done; });
      display->AutoDetect();
      // Without events this gives up after 300 polls of 100 ms, about 30 seconds.
      for (int waited = 0; done == 0 && waited < 300; ++waited) {
        pollfd ready{display->EventDescriptor(), POLLIN, 0};
        if (poll(&ready, 1, 100) == 1)
          display->ProcessEvents();
      }
      ASSERT_EQ(display->DeviceCount(), 1) << "the modem was not detected";
    }
    Answerer answerer(pair, 0, env / "rx.tif");
    auto sender = CreateFaxControl(FaxControlRole::kSend);
    const std::string fax_file = FaxFile(env / "fax.fmf", c.pages);
    sender->SetFaxNumber("555-0100");
    sender->SetFaxFiles(fax_file);
    sender->SetFaxRetries(c.retries);
    sender->SetFaxRetryInterval(3600);  // the first call is what is looked at
    sender->SendFax();
    // The ID is taken before the queue runner starts, so the checker can follow this fax from its
    // first call on, whichever log it moves to.
    const int32_t id = sender->FaxLogID();
    sender->StartQueueRunner();
    auto checker = CreateFaxControl(FaxControlRole::kCheck);
    int16_t log = -1;
    std::string status;
    for (int waited = 0; waited < 1200; ++waited) {
      ASSERT_TRUE(checker->FindLogEntry(id, log, status));
      // Being in the pending log is not enough to stop; the status must also begin with "Retry",
      // which shows that the first call has been made and has failed. The completed log ends the
      // wait too, so a fax sent against expectation fails the checks below at once instead of
      // after 1200 rounds.
      if (log == kFaxLogFailed || log == kFaxLogCompleted ||
          (log == kFaxLogPending && status.rfind("Retry", 0) == 0))
        break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(status, c.status);
    // Rows are read from the log the fax ended up in, and the entry is then found by its ID.
    checker->SetLog(log);
    for (int32_t i = 0; i < checker->LogEntries(); ++i)
      if (checker->LogID(i) == id) {
        const std::vector<std::string> row = checker->LogRow(i);
        // The count is 1 whether one or two retries are allowed, matching the "Retry 1 of" in the
        // status.
        EXPECT_EQ(row[6], c.retries > 0 ? "1" : "0");  // retries made
        EXPECT_EQ(row[13],
                  std::to_string(c.status.find("DCN") != std::string::npos ? T30_ERR_TX_BADPG
                                                                           : T30_ERR_CANNOT_TRAIN));
      }
    // The sender goes before the variables are unset, so its queue runner does not outlive the
    // settings it was started with.
    sender.reset();
    unsetenv("TELQUIN_FAX_PORTS");
    unsetenv("TELQUIN_LOCK_DIR");
  }
}

}  // namespace
}  // namespace telquin

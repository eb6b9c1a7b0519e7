// PDF documents on a real server process: a job with a PDF attachment and a
// job that is only a PDF carried to "Done" over the software line, and bad
// PDFs that end their jobs with a clear report while other jobs go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fax_control.h"
#include "ini.h"
#include "log_reading.h"
#include "message_log.h"
#include "pdf_fixture.h"
#include "settings.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

constexpr int kFaxLeft = 14;  // 1700 dots centred in the 1728 of a fax line

// A page with a box of its own, so pages that are lost, swapped or blank show.
test::PdfPage BoxPage(int seed, bool landscape = false) {
  test::PdfPage page;
  if (landscape)
    std::swap(page.width, page.height);
  page.boxes = {{72.0 + 36 * seed, page.height - 144 - 24 * seed, 72, 48}};
  return page;
}

double BlackShare(const test::Page& page, int left, int top, int right, int bottom) {
  long black = 0, all = 0;
  for (int y = std::max(0, top); y < std::min(bottom, page.height); ++y)
    for (int x = std::max(0, left); x < std::min(right, page.width); ++x, ++all)
      black += page.At(x, y);
  return all == 0 ? 0 : static_cast<double>(black) / all;
}

// The received page has ink in the middle of the PDF page's box and little
// anywhere else. A landscape page arrives turned a quarter clockwise.
void ExpectInkOf(const test::PdfPage& pdf, const test::Page& fax) {
  ASSERT_EQ(pdf.boxes.size(), 1u);
  const test::PdfBox& box = pdf.boxes[0];
  double x = (box.x + box.width / 2) / 72 * 200;
  double y = (pdf.height - box.y - box.height / 2) / 72 * 200;
  if (pdf.width > pdf.height) {
    const double turned_x = pdf.height / 72 * 200 - y;
    y = x;
    x = turned_x;
  }
  x += kFaxLeft;
  EXPECT_GT(BlackShare(fax, int(x) - 30, int(y) - 20, int(x) + 30, int(y) + 20), 0.95)
      << "no ink at " << x << ", " << y;
  EXPECT_LT(BlackShare(fax, 0, 0, fax.width, fax.height), 0.03);
}

class PdfRoadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    WriteSetting("RunInfo", "Run Directory", run_);
    WriteSetting("Control", "StopTimer", false);
    setenv("TELQUIN_TICK_MS", "100", 1);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      EXPECT_EQ(test::WaitExit(server_), 0);
    }
    unsetenv("TELQUIN_TICK_MS");
    unsetenv("TELQUIN_PDF_PAGE_SECONDS");
  }
  std::string Key(const std::string& job, const std::string& key) {
    return ReadIni(run_ + "/" + job + ".FXI", "Info", key, "<absent>");
  }
  // Waits up to 90 s for a job key to take a value.
  bool WaitFor(const std::string& job, const std::string& key, const std::string& value) {
    for (int i = 0; i < 900; ++i) {
      if (Key(job, key) == value)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Job(const std::string& name, const std::string& keys) {
    test::WriteFile(run_ + "/" + name + ".FXI",
                    "[Info]\r\nToName=Accounts\r\nToFaxNo=5551234\r\n" + keys + "Job=Save\r\n");
  }

  test::IsolatedEnv env_;
  std::string run_;
  pid_t server_ = -1;
};

TEST_F(PdfRoadProcess, PdfAttachmentAndPdfOnlyJobsArriveWithTheirPages) {
  ASSERT_EQ(test::RunProgram("TelquinSrv", {"--add-device", "softline"}), 0);
  const std::vector<test::PdfPage> attached = {BoxPage(1), BoxPage(2)};
  const std::vector<test::PdfPage> only = {BoxPage(3), BoxPage(4, true), BoxPage(5), BoxPage(6)};
  test::WriteFile(run_ + "/ORDER.PDF", test::MakePdf(attached, true));
  test::WriteFile(run_ + "/INV.TXT", "INVOICE 1\r\nTotal 100.00\r\n");
  Job("INV", "Attach=ORDER.PDF\r\n");
  test::WriteFile(run_ + "/STMT.PDF", test::MakePdf(only));
  Job("STMT", "");

  server_ = test::StartProgram("TelquinSrv", {});
  ASSERT_GT(server_, 0);
  for (const char* job : {"INV", "STMT"}) {
    ASSERT_TRUE(WaitFor(job, "Job", "<absent>")) << job << ": " << Key(job, "Status");
    EXPECT_EQ(Key(job, "Status"), "<absent>");
    WriteIni(run_ + "/" + job + ".FXI", "Info", "Job", "Send");
  }
  for (const char* job : {"INV", "STMT"}) {
    ASSERT_TRUE(WaitFor(job, "Status", "Sending")) << job;
    WriteIni(run_ + "/" + job + ".FXI", "Info", "Job", "Check");
  }
  for (const char* job : {"INV", "STMT"}) {
    ASSERT_TRUE(WaitFor(job, "Job", "Done")) << job << ": " << Key(job, "Status");
    EXPECT_EQ(Key(job, "Status"), "Complete");
  }

  // The received faxes: the invoice's text page and its two PDF pages, and
  // the statement's four pages.
  std::vector<std::vector<test::ReadPage>> faxes;
  for (const auto& entry : std::filesystem::directory_iterator(FaxSpoolFolder()))
    if (entry.path().filename().string().rfind("out-", 0) != 0)
      faxes.push_back(test::ReadPages(entry.path()));
  ASSERT_EQ(faxes.size(), 2u);
  std::sort(faxes.begin(), faxes.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size(); });
  ASSERT_EQ(faxes[0].size(), 1 + attached.size());
  ASSERT_EQ(faxes[1].size(), only.size());
  EXPECT_GT(BlackShare(faxes[0][0].page, 0, 0, 1728, 400), 0.001);  // the text page
  for (size_t i = 0; i < attached.size(); ++i) {
    SCOPED_TRACE("attached page " + std::to_string(i + 1));
    ExpectInkOf(attached[i], faxes[0][i + 1].page);
  }
  for (size_t i = 0; i < only.size(); ++i) {
    SCOPED_TRACE("PDF page " + std::to_string(i + 1));
    EXPECT_EQ(faxes[1][i].page.width, 1728);
    ExpectInkOf(only[i], faxes[1][i].page);
  }
}

TEST_F(PdfRoadProcess, BadPdfsEndTheirJobsWithAClearReportAndOtherJobsGoOn) {
  const std::string good = test::MakePdf({BoxPage(1)});
  test::WriteFile(run_ + "/LOCKED.PDF",
                  test::ReadFile(std::string(getenv("TELQUIN_TEST_DATA")) + "/pdf/encrypted.pdf"));
  test::WriteFile(run_ + "/CUT.PDF", good.substr(0, good.size() * 2 / 3));
  test::WriteFile(run_ + "/POSTER.PDF", test::MakePdf({{7200, 7200, 0, {}, ""}}));
  test::WriteFile(run_ + "/BOMB.PDF", test::MakeFormBomb(9));
  test::WriteFile(run_ + "/NOTE.TXT", "Order 7\r\n");
  test::WriteFile(run_ + "/GOOD.PDF", good);
  test::WriteFile(run_ + "/TEXT.TXT", "INVOICE 2\r\n");
  for (const char* job : {"LOCKED", "CUT", "POSTER", "BOMB", "GOOD"})
    Job(job, "");
  Job("NOTE", "Attach=CUT.PDF\r\n");
  Job("TEXT", "");

  setenv("TELQUIN_PDF_PAGE_SECONDS", "2", 1);
  ASSERT_EQ(test::RunProgram("TelquinSrv", {"--ticks", "1"}), 0);

  struct Bad {
    const char* job;
    const char* says;
  } bad[] = {
      {"LOCKED", "LOCKED.PDF' is encrypted: a password is needed to open it"},
      {"CUT", "CUT.PDF' is damaged: it is cut short"},
      {"POSTER", "is 100.0 x 100.0 inches; a fax page may be at most 17.0 inches on a side"},
      {"BOMB", "took longer than 2 seconds; the PDF may be built to exhaust its reader"},
      {"NOTE", "CUT.PDF' is damaged: it is cut short"},
  };
  const std::vector<std::string> log = test::LogEntries(MessageLogPath(env_ / "home"));
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.job);
    EXPECT_EQ(Key(b.job, "Job"), "Error");
    EXPECT_NE(Key(b.job, "Status").find(b.says), std::string::npos) << Key(b.job, "Status");
    // The log has the report: the page step, then SaveFax with its error.
    const bool reported = std::any_of(log.begin(), log.end(), [&](const std::string& entry) {
      return entry.find("An error has occured in SaveFax") != std::string::npos &&
             entry.find(b.says) != std::string::npos;
    });
    EXPECT_TRUE(reported);
  }
  for (const char* job : {"GOOD", "TEXT"}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(Key(job, "Job"), "<absent>");
    EXPECT_EQ(test::ReadPages(run_ + "/" + job + ".TIF").size(), 1u);
  }
}

}  // namespace
}  // namespace telquin

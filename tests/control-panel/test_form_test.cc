// The Test tab: the ruler text, the checks before printing and faxing, the
// test job in the run directory, the overlay dialog, and the page printed
// best fit into a real PDF file.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>
#include <QImage>
#include <QLineEdit>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ini.h"
#include "panel_support.h"
#include "settings.h"
#include "test_form.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// Each row starts with its number, padded with zeros to the width of the row count, then a space.
// The digits after that show their own column: with 12 rows the ruler starts at column 4, with 5
// rows at column 3. In row 10 the tens are written out, and the last number is cut at the row's
// end.
TEST(CreateText, RulerAndMarksAsTheExamples) {
  struct Case {
    const char* rows;
    const char* cols;
    std::vector<std::string> expected;  // rows 0, 1, ...
  } cases[] = {
      {"12",
       "30",
       {"01 456789|123456789|123456789|", "02 456789|123456789|123456789|",
        "03 456789|123456789|123456789|", "04 456789|123456789|123456789|",
        "05 456789|123456789|123456789|", "06 456789|123456789|123456789|",
        "07 456789|123456789|123456789|", "08 456789|123456789|123456789|",
        "09 456789|123456789|123456789|", "10 ------10--------20--------3",
        "11 456789|123456789|123456789|", "12 456789|123456789|123456789|", ""}},
      {"5", "8", {"1 345678", "2 345678", "3 345678", "4 345678", "5 345678", ""}},
      // Cols 2 is taken as 4.
      {"2", "2", {"1 34", "2 34", ""}},
      // Row 20 with the marks of 40 columns.
      {"20", "40", {}},
      {"0", "80", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("rows ") + c.rows + ", cols " + c.cols);
    std::vector<std::string> buffer = BuildTestText(c.rows, c.cols);
    ASSERT_EQ(buffer.size(), 10000u);
    // Only the listed rows are compared. The closing empty string in a list checks that nothing
    // follows the last row; the 20 by 40 case lists none and is checked after the loop.
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(buffer[i], c.expected[i]) << "row " << i;
  }
  std::vector<std::string> forty = BuildTestText("20", "40");
  EXPECT_EQ(forty[19], "20 ------10--------20--------30--------4");  // 40 cut like 30 above
  EXPECT_EQ(forty[0], "01 456789|123456789|123456789|123456789|");
  // Every column number starts in the column it names.
  std::vector<std::string> wide = BuildTestText("10", "120");
  EXPECT_EQ(wide[9].size(), 120u);
  // Column numbers count from 1 and substr() from 0. For column 100 the three characters from
  // index 99 must read "100".
  for (int column : {20, 50, 100, 110})
    EXPECT_EQ(wide[9].substr(column - 1, std::to_string(column).size()), std::to_string(column));
  EXPECT_EQ(wide[0][99], '|');
  // Four-digit row counts (the fax path takes them) still number the rows
  // from 0001, not from 1001.
  std::vector<std::string> long_text = BuildTestText("1000", "12");
  // The number takes four columns and the space one, so the ruler starts with the 6 of column 6.
  EXPECT_EQ(long_text[0], "0001 6789|12");
  EXPECT_EQ(long_text[999], "1000 ----10-");
}

TEST(CreateText, RowsBeyondTheBufferFail) {
  // 10000 rows fill the buffer exactly and are the most it takes.
  EXPECT_NO_THROW(BuildTestText("10000", "80"));
  try {
    BuildTestText("10001", "80");
    FAIL() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kSubscriptOutOfRange);
  }
  try {
    // A count this large fails with an overflow, not with the subscript error that 10001 gives.
    BuildTestText("40000", "80");
    FAIL() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kOverflow);
  }
}

// Part 2 is the name after the last slash and part 3 is the folder with its slash. A path without
// a slash has an empty folder, and one that ends in a slash has an empty name.
TEST(FilePart, NameAndFolder) {
  EXPECT_EQ(FilePart("/srv/fax/FORM1.FXO", 2), "FORM1.FXO");
  EXPECT_EQ(FilePart("/srv/fax/FORM1.FXO", 3), "/srv/fax/");
  EXPECT_EQ(FilePart("FORM1.FXO", 3), "");
  // Every occurrence of the name goes.
  EXPECT_EQ(FilePart("/srv/A/A", 3), "/srv//");
  EXPECT_EQ(FilePart("/srv/fax/", 2), "");
  EXPECT_EQ(FilePart("/srv/fax/", 3), "/srv/fax/");
}

// A page of white with a black frame `border` dots wide.
test::Page FramePage(int width, int height, int border) {
  // One byte per dot, row after row, 0 for white and 1 for black. A border of 0 leaves the page
  // white, so that only the drawn text is black in the pitch test.
  test::Page page{width, height, std::vector<uint8_t>(size_t(width) * height, 0)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (x < border || y < border || x >= width - border || y >= height - border)
        page.dots[size_t(y) * width + x] = 1;
  return page;
}

// All four stay at -1 when no black dot is found. As both ends are inclusive, a width is right -
// left + 1.
struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;  // inclusive
};

// The black dots' bounding box of an image.
Box BlackBox(const QImage& image) {
  // Rows are scanned from the top, so top is set once and bottom takes each later row that has a
  // black dot, while left and right need comparing. Greys darker than 128 count as black, which
  // settles the smoothed edges of a rendered page.
  Box box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 128) {
        if (box.left < 0 || x < box.left)
          box.left = x;
        if (x > box.right)
          box.right = x;
        if (box.top < 0)
          box.top = y;
        box.bottom = y;
      }
  return box;
}

// Gives each test a loaded panel with its own run directory, and a printer chooser that sends the
// page to a PDF file instead of opening a dialog.
class TestForm : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    // Stored before Form_Load(), so the form starts with this run directory.
    WriteSetting("RunInfo", "Run Directory", run_);
    // The chooser refers to this fixture, so TearDown() has to put the old one back before the
    // fixture is destroyed. It reads cancel_printer_ when it is called, which lets a test set the
    // flag after SetUp().
    old_chooser_ = SetPrinterChooser([this](QPrinter& printer, QWidget*, bool select) {
      ++printer_asked_;
      EXPECT_TRUE(select);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(pdf_));
      // A4 is 210 x 297 mm, so margins of 10 mm leave the 190 x 277 mm that the print test
      // measures against.
      printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                        QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter));
      return !cancel_printer_;
    });
    panel_ = std::make_unique<test::Panel>(test::QuietOptions());
    ASSERT_TRUE(panel_->window->Form_Load());
  }
  void TearDown() override {
    // The panel goes first, while the replaced chooser and the test folder still exist.
    panel_.reset();
    SetPrinterChooser(old_chooser_);
  }
  void Type(const char* name, const QString& text) { panel_->Find<QLineEdit>(name)->setText(text); }
  void Click(const char* name) {
    QTest::mouseClick(panel_->Find<QPushButton>(name), Qt::LeftButton);
  }
  // Used in assertions of the form ASSERT_TRUE(Texts().empty()) << Texts()[0]. The part after <<
  // is evaluated only on failure, when there is a first message to print.
  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const MessageRequest& message : desktop_.messages)
      texts.push_back(message.text);
    return texts;
  }
  // The black extent of the page in imcMain: a box of the page's dots.
  Box PageBox() {
    ImageHandle page = panel_->window->test_form().imcMain().hImage();
    EXPECT_TRUE(page);
    if (!page)
      return {};
    // Format_RGB32 keeps four bytes per dot, which matches the uint32_t values ReadRow() writes
    // into each scan line.
    QImage image(page->Width(), page->Height(), QImage::Format_RGB32);
    for (int y = 0; y < page->Height(); ++y)
      page->ReadRow(y, reinterpret_cast<uint32_t*>(image.scanLine(y)));
    return BlackBox(image);
  }

  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;
  std::string run_;
  // The initializer uses env_, so env_ must stay declared above it.
  std::string pdf_ = env_ / "page.pdf";
  int printer_asked_ = 0;
  bool cancel_printer_ = false;
  PrinterChooser old_chooser_;
  std::unique_ptr<test::Panel> panel_;
};

TEST_F(TestForm, PrintedPageIsCentredAndAsLargeAsThePageAllows) {
  const std::string overlay = run_ + "/FRAME.FXO";
  // The frame touches all four edges of the page, so the black box in the printout is the extent
  // of the whole page.
  test::WritePages(overlay, {FramePage(1700, 2200, 20)}, 200, 200);
  Type("txtOverlay", QString::fromStdString(overlay));
  Type("txtRows", "5");
  Type("txtCols", "8");
  Click("cmdPrint");
  ASSERT_TRUE(Texts().empty()) << Texts()[0].toStdString();
  ASSERT_EQ(printer_asked_, 1);
  ASSERT_TRUE(std::filesystem::exists(pdf_));
  // Printing stored the fields first.
  EXPECT_EQ(ReadSetting("SavedSettings", "Overlay", ""), overlay);

  const std::string png = env_ / "page";
  // With -singlefile pdftoppm adds only ".png" to the given name and no page number, which is the
  // name loaded next.
  const std::string command = "pdftoppm -r 100 -png -singlefile '" + pdf_ + "' '" + png + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  QImage image(QString::fromStdString(png + ".png"));
  ASSERT_FALSE(image.isNull());
  // A4 at 100 dpi; 10 mm margins leave 190 x 277 mm.
  ASSERT_NEAR(image.width(), 827, 1);
  ASSERT_NEAR(image.height(), 1169, 1);
  const double dots_per_mm = 100 / 25.4;
  const double area_width = 190 * dots_per_mm, area_height = 277 * dots_per_mm;
  const double margin = 10 * dots_per_mm;
  Box box = BlackBox(image);
  // The page's ratio is 1700 / 2200 = 0.773 and the area's is 190 / 277 = 0.686, so the page meets
  // the side margins first. At 100 dpi it becomes about 748 dots wide and 968 high, out of 1091
  // available.
  const double width = box.right - box.left + 1, height = box.bottom - box.top + 1;
  // The width is the limit; the height follows the page's proportions.
  EXPECT_NEAR(width, area_width, 3);
  EXPECT_NEAR(width / height, 1700.0 / 2200.0, 0.005);
  // Centred in the printable area.
  EXPECT_NEAR(box.left - margin, margin + area_width - (box.right + 1), 3);
  EXPECT_NEAR(box.top - margin, margin + area_height - (box.bottom + 1), 3);
  // No override cursor may be left behind once printing is done.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(TestForm, CancelledPrinterDialogPrintsNothingAndSaysNothing) {
  cancel_printer_ = true;
  Click("cmdPrint");
  // The chooser was reached, so the checks had passed and only the cancelled dialog stopped the
  // print.
  EXPECT_EQ(printer_asked_, 1);
  EXPECT_TRUE(Texts().empty());
  EXPECT_FALSE(std::filesystem::exists(pdf_));
}

// Both checks run even when the first one fails: the last case expects the overlay message and
// then the rows message.
TEST_F(TestForm, BadRowsColumnsOrOverlayRefusePrinting) {
  struct Case {
    const char* rows;
    const char* cols;
    const char* overlay;
    std::vector<QString> texts;
    std::vector<QString> titles;
  } cases[] = {
      {"0", "80", "", {"You must enter valid rows and columes!"}, {"Invalid Rows and Colums!"}},
      {"58", "1000", "", {"You must enter valid rows and columes!"}, {"Invalid Rows and Colums!"}},
      {"58",
       "80",
       "/nowhere/FORM.FXO",
       {"You must enter a valid overlay file!"},
       {"Invalid File!"}},
      {"0",
       "80",
       "/nowhere/FORM.FXO",
       {"You must enter a valid overlay file!", "You must enter valid rows and columes!"},
       {"Invalid File!", "Invalid Rows and Colums!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rows) + " / " + c.cols + " / " + c.overlay);
    // The cases share one panel, so the messages of the case before must go. printer_asked_ is not
    // reset, and its 0 covers the cases so far.
    desktop_.messages.clear();
    Type("txtRows", c.rows);
    Type("txtCols", c.cols);
    Type("txtOverlay", c.overlay);
    Click("cmdPrint");
    ASSERT_EQ(desktop_.messages.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(desktop_.messages[i].text, c.texts[i]);
      EXPECT_EQ(desktop_.messages[i].title, c.titles[i]);
      EXPECT_EQ(desktop_.messages[i].icon, QMessageBox::Critical);
    }
    EXPECT_EQ(printer_asked_, 0);
  }
}

TEST_F(TestForm, WidePitchFromColumn81UnlessTheFormIsLandscape) {
  Type("txtCPI", "9.5");
  Type("txtWideCPI", "16");
  Type("txtLeft", ".25");
  Type("txtTop", ".5");
  Type("txtRows", "5");
  const std::string landscape = run_ + "/LAND.FXO";
  test::WritePages(landscape, {FramePage(2200, 1700, 0)}, 200, 200);
  const std::string landscape_cpi = run_ + "/LANDCPI.FXO";
  test::WritePages(landscape_cpi, {FramePage(2200, 1700, 0)}, 200, 200);
  // The layout file sits beside the overlay under the same base name, with the extension FOI.
  WriteIni(run_ + "/LANDCPI.FOI", "Info", "CPI", "Wide");
  struct Case {
    const char* cols;
    std::string overlay;
    int advance;  // dots per character drawn
  } cases[] = {
      {"80", "", 20},              // 200 / 9.5 - 1, rounded
      {"100", "", 12},             // 200 / 16 - 1, rounded half to even
      {"100", landscape, 20},      // a landscape form keeps the 80-column pitch
      {"100", landscape_cpi, 12},  // unless its layout file names one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cols ") + c.cols + " overlay '" + c.overlay + "'");
    Type("txtCols", c.cols);
    Type("txtOverlay", QString::fromStdString(c.overlay));
    // Builds the page without printing it, so the size is measured in the page's own dots.
    ASSERT_TRUE(panel_->window->test_form().CreateTestFile());
    ASSERT_TRUE(Texts().empty()) << Texts()[0].toStdString();
    const Box box = PageBox();
    // The turned landscape page carries its rows downwards.
    const int drawn = c.overlay.empty() ? box.right - box.left + 1 : box.bottom - box.top + 1;
    const int cols = std::atoi(c.cols);
    // A left margin of .25 inch at 200 dots per inch is 50 dots, which limits the line to the page
    // length less 50. The third case gives 100 * 20 = 2000, under its limit of 2150. One character
    // of tolerance covers the blank part of the first and last cells.
    const int expected = std::min(cols * c.advance, (c.overlay.empty() ? 1700 : 2200) - 50);
    EXPECT_NEAR(drawn, expected, c.advance) << "columns drawn";
    const ImageHandle page = panel_->window->test_form().imcMain().hImage();
    EXPECT_EQ(page->Width(), 1700);
    EXPECT_EQ(page->Height(), 2200);
  }
}

TEST_F(TestForm, FaxQueuesTheTestJobWithJobWrittenLast) {
  // Leftovers of an earlier test are replaced.
  for (const char* extension : {".FMF", ".TIF", ".FAX"})
    test::WriteFile(run_ + "/TelquinTest" + extension, "old");
  // The overlay has to be in the run directory, because faxing refuses one from another folder.
  const std::string overlay = run_ + "/FORM1.FXO";
  test::WritePages(overlay, {FramePage(1700, 2200, 4)}, 200, 200);
  Type("txtPhoneNumber", "5551234");
  Type("txtRows", "12");
  Type("txtCols", "30");
  Type("txtOverlay", QString::fromStdString(overlay));
  Click("cmdFax");
  ASSERT_TRUE(Texts().empty()) << Texts()[0].toStdString();
  for (const char* extension : {".FMF", ".TIF", ".FAX"})
    EXPECT_FALSE(std::filesystem::exists(run_ + "/TelquinTest" + extension)) << extension;
  std::string text = test::ReadFile(run_ + "/TelquinTest.TXT");
  std::string expected;
  // The file holds the rows that are not empty, each ended by "\r\n", and then one more "\r\n".
  for (const std::string& row : BuildTestText("12", "30"))
    if (!row.empty())
      expected += row + "\r\n";
  EXPECT_EQ(text, expected + "\r\n");
  std::string job = test::ReadFile(run_ + "/TelquinTest.FXI");
  job.erase(std::remove(job.begin(), job.end(), '\r'), job.end());
  // Overlayname carries the file name without its folder, and Job=Save comes after the other keys.
  EXPECT_EQ(job, "[Info]\nToFaxNo=5551234\nPriority=10\nOverlayname=FORM1.FXO\nJob=Save\n");
  EXPECT_EQ(ReadSetting("SavedSettings", "PhoneNumber", ""), "5551234");
}

// What a scanning server can see of the test job: each version of
// TelquinTest.FXI that lands in the run directory.
std::vector<std::string> JobFileEvents(int inotify) {
  std::vector<std::string> events;
  // The buffer is read through inotify_event pointers and needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  ssize_t got;
  while ((got = read(inotify, buffer, sizeof buffer)) > 0)
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "TelquinTest.FXI")
        events.push_back(event->mask & IN_MOVED_TO ? "moved" : "written");
      // Events vary in length: len counts the name with its padding and is 0 when there is no
      // name.
      at += sizeof(inotify_event) + event->len;
    }
  return events;
}

TEST_F(TestForm, TheTestJobLandsWholeAndAFastServerIsNoError) {
  Type("txtPhoneNumber", "5551234");
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // The watch must be in place before the click. It reports both ways a file can appear: closed
  // after writing, or renamed into the folder.
  ASSERT_GE(inotify_add_watch(inotify, run_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  Click("cmdFax");
  ASSERT_TRUE(Texts().empty()) << Texts()[0].toStdString();
  // A single "moved" means the job was written under another name and renamed, so a scanning
  // server cannot read it half finished.
  EXPECT_EQ(JobFileEvents(inotify), std::vector<std::string>{"moved"});
  close(inotify);

  // A server that takes the job on the moment it lands.
  std::atomic<bool> stop = false;
  // Changes the job from Save to Send as soon as it sees it, while the main thread keeps queueing
  // new ones.
  std::thread server([&] {
    const std::string job = run_ + "/TelquinTest.FXI";
    while (!stop)
      if (ReadIni(job, "Info", "Job", "") == "Save")
        WriteIni(job, "Info", "Job", "Send");
  });
  // Twenty rounds give the two threads many chances to meet; the loop ends early at the first
  // message.
  for (int i = 0; i < 20 && Texts().empty(); ++i)
    Click("cmdFax");
  stop = true;
  // The thread uses local variables by reference, so it must have ended before the test returns.
  server.join();
  EXPECT_TRUE(Texts().empty()) << Texts()[0].toStdString();
}

TEST_F(TestForm, FaxChecksTheOverlayFolderThenThePhoneNumber) {
  // Both the phone number and the overlay folder are wrong here. The single message shows that the
  // folder is checked first and that its failure ends the click.
  Type("txtPhoneNumber", "");
  Type("txtOverlay", "/elsewhere/FORM1.FXO");
  Click("cmdFax");
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text,
            QString::fromStdString("The path of the file , '/elsewhere/' does not match the run "
                                   "directory: '" +
                                   run_ + "/'"));
  EXPECT_EQ(desktop_.messages[0].title, "Invalid Fax #!");
  Type("txtOverlay", "");
  Click("cmdFax");
  ASSERT_EQ(desktop_.messages.size(), 2u);
  EXPECT_EQ(desktop_.messages[1].text, "You must enter a phone number!");
  EXPECT_EQ(desktop_.messages[1].title, "Invalid Fax #!");
  EXPECT_FALSE(std::filesystem::exists(run_ + "/TelquinTest.FXI"));

  // Rows are not checked on this path: rows 0 is one empty line.
  Type("txtPhoneNumber", "1");
  Type("txtRows", "0");
  Click("cmdFax");
  EXPECT_EQ(desktop_.messages.size(), 2u);
  // With no rows, only the closing "\r\n" of the text file remains.
  EXPECT_EQ(test::ReadFile(run_ + "/TelquinTest.TXT"), "\r\n");
  EXPECT_EQ(ReadIni(run_ + "/TelquinTest.FXI", "Info", "Overlayname", "<none>"), "<none>");
}

TEST_F(TestForm, FaxWithoutRunDirectoryWritesNothing) {
  panel_->Find<QLineEdit>("txtRunDir")->setText("");
  Type("txtPhoneNumber", "1");
  Click("cmdFax");
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_TRUE(desktop_.messages[0].text.startsWith(
      "An error has occured.\r\n\tProcedure: cmdFax_Click\r\n"));
  EXPECT_TRUE(desktop_.messages[0].text.contains("the run directory is not set"));
  // An empty run directory put before "/TelquinTest.FXI" would name a file in the root folder;
  // none may appear there.
  EXPECT_FALSE(std::filesystem::exists("/TelquinTest.FXI"));
}

TEST_F(TestForm, OverlayDialogStartsOnTheFileOrInTheRunDirectory) {
  QString asked_file, asked_folder, asked_filter;
  QString answer;
  // The picker holds references to the local variables above, so the old one has to be put back
  // before the test ends.
  OverlayPicker old = SetOverlayPicker(
      [&](QWidget*, const QString& file, const QString& folder, const QString& filter) {
        asked_file = file;
        asked_folder = folder;
        asked_filter = filter;
        // A null answer stands for a cancelled dialog, which hands back the file it started on.
        return answer.isNull() ? file : answer;
      });
  const std::string overlay = run_ + "/FORM1.FXO";
  test::WriteFile(overlay, "x");
  Type("txtOverlay", "/nowhere/X.FXO");
  answer = QString::fromStdString(overlay);
  // The field names a file that does not exist, so the dialog gets no file and opens in the run
  // directory.
  Click("cmdOverlay");
  EXPECT_EQ(asked_file, "");
  EXPECT_EQ(asked_folder, QString::fromStdString(run_));
  EXPECT_EQ(asked_filter, "Fax Overlay Files (*.FXO)");
  EXPECT_EQ(panel_->Find<QLineEdit>("txtOverlay")->text(), answer);
  // Cancelled: the file it started on.
  answer = QString();
  // The field now holds the existing overlay from the first pick, so the dialog starts on that
  // file and cancelling leaves the field as it was.
  Click("cmdOverlay");
  EXPECT_EQ(asked_file, QString::fromStdString(overlay));
  EXPECT_EQ(panel_->Find<QLineEdit>("txtOverlay")->text(), QString::fromStdString(overlay));
  SetOverlayPicker(old);
}

}  // namespace
}  // namespace telquin

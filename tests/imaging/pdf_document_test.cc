// PDF pages from the image control's library: size, turning and fitting,
// ink, and the files it must refuse with a clear error.
#include "pdf_document.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "pdf_fixture.h"
#include "test_env.h"

namespace telquin {
namespace {

// Share of black dots in a rectangle of the page.
double BlackShare(const ImageSnapshot& page, int left, int top, int right, int bottom) {
  // ReadRow fills one 32-bit value per dot; a dot counts as black when its low byte is below 128.
  std::vector<uint32_t> row(static_cast<size_t>(page.Width()));
  long black = 0, all = 0;
  for (int y = top; y < bottom; ++y) {
    page.ReadRow(y, row.data());
    for (int x = left; x < right; ++x, ++all)
      black += (row[static_cast<size_t>(x)] & 0xFF) < 128;
  }
  return all == 0 ? 0 : static_cast<double>(black) / all;
}

class PdfPages : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ / name;
    test::WriteFile(path, bytes);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(PdfPages, PagesKeepTheirSizeAreTurnedWhenLandscapeAndFitTheFaxWidth) {
  // A 1-inch box one inch from the top-left corner of the page as shown.
  auto corner = [](double width, double height) {
    // PDF y runs upward, so a box whose top is 72 points below the page's top has its lower edge
    // at height - 144.
    return test::PdfPage{width, height, 0, {{72, height - 144, 72, 72}}, ""};
  };
  struct Case {
    const char* name;
    test::PdfPage page;
    int width, height;   // dots
    // At 200 dots per inch the box covers 200..400 both ways, so its centre is 300, 300. For
    // tabloid the 11-inch side shrinks by 8.5 / 11: 300 becomes 232, and the 17-inch side 3400 *
    // 0.773 = 2627 dots.
    int mark_x, mark_y;  // the box's centre in the result
  } cases[] = {
      {"letter", corner(612, 792), 1700, 2200, 300, 300},
      {"A4", corner(595, 842), 1653, 2339, 300, 300},
      {"A5 is not enlarged", corner(420, 595), 1167, 1653, 300, 300},
      // Turned a quarter clockwise: the top-left corner goes to the top right.
      {"letter landscape", corner(792, 612), 1700, 2200, 1700 - 300, 300},
      // 11 x 17 turned, then 11 inches scaled to 8.5.
      {"tabloid landscape", corner(1224, 792), 1700, 2627, 1700 - 232, 232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = OpenPdfDocument(Write("page.pdf", test::MakePdf({c.page})));
    ASSERT_EQ(document->PageCount(), 1);
    const ImageHandle page = document->RenderPage(0);
    // Sizes in points need not give whole dots: A4 is 595 / 72 * 200 = 1652.8 wide, so one dot
    // either way is accepted.
    EXPECT_NEAR(page->Width(), c.width, 1);
    EXPECT_NEAR(page->Height(), c.height, 1);
    EXPECT_EQ(page->BitDepth(), 1);
    EXPECT_EQ(page->XRes(), 200);
    // The 80-dot probe lies well inside the box, even at tabloid's 155 dots, so rounding at the
    // box's edges cannot spoil the share.
    EXPECT_GT(BlackShare(*page, c.mark_x - 40, c.mark_y - 40, c.mark_x + 40, c.mark_y + 40), 0.99);
    // One square inch is about 1.1% of letter paper and 2.1% of A5, so 3% or more means ink where
    // none was asked for.
    EXPECT_LT(BlackShare(*page, 0, 0, page->Width(), page->Height()), 0.03);
  }
}

TEST_F(PdfPages, APageTurnedByItsOwnRotateIsSeenAsItIsShown) {
  // Portrait paper shown landscape (/Rotate 90) is turned once more: the
  // result is portrait again.
  auto document = OpenPdfDocument(Write("r.pdf", test::MakePdf({{612, 792, 90, {}, ""}})));
  const ImageHandle page = document->RenderPage(0);
  EXPECT_EQ(page->Width(), 1700);
  EXPECT_EQ(page->Height(), 2200);
}

TEST_F(PdfPages, SolidInkStaysSolidAndGreyIsDithered) {
  test::PdfPage page;
  // In dots the box spans 200..800 across and about 333..533 down. The probe below stays at least
  // 10 dots inside, clear of the edges.
  page.boxes = {{72, 600, 216, 72}};
  page.content =
      "0.5 g 72 400 216 72 re f\n"         // a mid-grey band
      "0 G 0.25 w 72 300 m 540 300 l S\n"  // a hairline
      "0 g BT /F1 7 Tf 72 200 Td (Total due 1,234.56) Tj ET\n";
  auto document = OpenPdfDocument(Write("ink.pdf", test::MakePdf({page})));
  const ImageHandle image = document->RenderPage(0);
  // 1 inch in from the left, the band 3 inches wide: 200..800 across.
  const auto y_of = [](double points) { return static_cast<int>((792 - points) / 72 * 200); };
  EXPECT_GT(BlackShare(*image, 210, y_of(666), 790, y_of(606)), 0.99);
  const double grey = BlackShare(*image, 210, y_of(466), 790, y_of(406));
  // Half grey should set about half the dots; a band turned solid black or dropped to white would
  // land near 1 or 0.
  EXPECT_GT(grey, 0.35);
  EXPECT_LT(grey, 0.65);
  // The hairline is one unbroken line of dots.
  int line_rows = 0;
  // y_of(300) cuts 1366.7 down to 1366, and the 0.25-point line is thinner than one dot, so seven
  // rows are searched for the one it falls on. The columns stop 10 dots short of both ends of the
  // line.
  for (int y = y_of(300) - 3; y <= y_of(300) + 3; ++y)
    line_rows += BlackShare(*image, 210, y, 1490, y + 1) > 0.99;
  EXPECT_GE(line_rows, 1);
  // Small text comes out as ink, not as a grey dither.
  EXPECT_GT(BlackShare(*image, 200, y_of(207), 360, y_of(199)), 0.08);
}

TEST_F(PdfPages, EveryPageInItsOrder) {
  std::vector<test::PdfPage> pages;
  for (int i = 0; i < 4; ++i) {
    test::PdfPage page;
    page.boxes.push_back({72.0 + 72 * i, 648, 36, 36});
    pages.push_back(page);
  }
  auto document = OpenPdfDocument(Write("four.pdf", test::MakePdf(pages, true)));
  ASSERT_EQ(document->PageCount(), 4);
  // Reading in any order: the viewer goes back and forth.
  for (int i : {2, 0, 3, 1}) {
    const ImageHandle page = document->RenderPage(i);
    // Left edge, one inch further right per page, then half of the 100-dot box: index 2 gives 200
    // + 400 + 50 = 650.
    const int x = 200 + 200 * i + 50;
    EXPECT_GT(BlackShare(*page, x - 20, 350 - 20, x + 20, 350 + 20), 0.99) << "page " << i + 1;
  }
  EXPECT_THROW(document->RenderPage(4), AppError);
}

TEST_F(PdfPages, BadFilesFailWithAClearError) {
  const std::string good = test::MakePdf({{612, 792, 0, {{72, 72, 72, 72}}, ""}});
  // The link leads to a sound file, so the link itself must be what is refused.
  std::filesystem::create_symlink(Write("target.pdf", good), dir_ / "link.pdf");
  struct Case {
    const char* name;
    std::string path;
    long number;
    const char* says;
  } cases[] = {
      {"encrypted", std::string(getenv("TELQUIN_TEST_DATA")) + "/pdf/encrypted.pdf", kPdfEncrypted,
       "encrypted"},
      {"cut in half", Write("cut.pdf", good.substr(0, good.size() / 2)), kPdfDamaged, "cut short"},
      {"garbage", Write("garbage.pdf", "%PDF-1.4\n" + std::string(2000, 'x') + "\n%%EOF\n"),
       kPdfDamaged, "damaged"},
      {"not a PDF", Write("text.pdf", "INVOICE 1\r\nTotal 100.00\r\n"), kPdfDamaged, "not a PDF"},
      {"empty", Write("empty.pdf", ""), kPdfDamaged, "not a PDF"},
      {"missing", dir_ / "none.pdf", kFileNotFound, "none.pdf"},
      {"a symbolic link", dir_ / "link.pdf", kPathFileAccessError, "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OpenPdfDocument(c.path);
      ADD_FAILURE() << "opened";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), c.number) << error.description();
      EXPECT_NE(error.description().find(c.says), std::string::npos) << error.description();
      // The missing file need only be named; the other errors must carry the whole path.
      if (c.number != kFileNotFound) {
        EXPECT_NE(error.description().find(c.path), std::string::npos) << error.description();
      }
    }
  }
}

TEST_F(PdfPages, APosterSizedPageIsRefused) {
  const std::string path = Write("poster.pdf", test::MakePdf({{7200, 7200, 0, {}, ""}}));
  auto document = OpenPdfDocument(path);
  // Opening happens outside the try block: the size is expected to be refused when the page is
  // drawn, not when the file is opened. The message counts pages from 1.
  try {
    document->RenderPage(0);
    ADD_FAILURE() << "drawn";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kPdfTooLarge);
    EXPECT_EQ(error.description(), "page 1 of '" + path +
                                       "' is 100.0 x 100.0 inches; a fax page may be at most "
                                       "17.0 inches on a side");
  }
}

TEST_F(PdfPages, BombsEndAtTheirBoundAndTheNextFileIsRead) {
  PdfLimits limits;
  limits.page_seconds = 1;
  limits.memory_bytes = 64 << 20;
  struct Case {
    const char* name;
    std::string pdf;
    const char* says;
  } cases[] = {
      {"forms within forms", test::MakeFormBomb(9), "took longer than 1 seconds"},
      {"saved states", test::MakeStateBomb(20000000), "memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("bomb.pdf", c.pdf);
    // The saved states must run into the memory bound first, so the page gets a minute. The change
    // stays in limits, so this case has to come after the timed one. std::string makes this
    // compare text, not pointers.
    if (c.says == std::string("memory"))
      limits.page_seconds = 60;
    try {
      auto document = OpenPdfDocument(path, limits);
      document->RenderPage(0);
      ADD_FAILURE() << "drawn";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kPdfLimit) << error.description();
      EXPECT_NE(error.description().find(c.says), std::string::npos) << error.description();
      EXPECT_NE(error.description().find(path), std::string::npos) << error.description();
    }
    // The reading process is gone, not left as a zombie.
    errno = 0;
    // waitpid gives 0 while a child still runs and its process number if it was a zombie; -1 with
    // ECHILD means no child is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  auto document = OpenPdfDocument(Write("good.pdf", test::MakePdf({{}})));
  EXPECT_EQ(document->RenderPage(0)->Width(), 1700);
}

TEST_F(PdfPages, OnlyFilesThatStartAsPdfAreTakenForPdf) {
  // The bytes decide, not the ending of the name; line breaks before the header are accepted, and
  // a missing file gives false, not an exception.
  EXPECT_TRUE(IsPdfFile(Write("a.bin", test::MakePdf({{}}))));
  EXPECT_TRUE(IsPdfFile(Write("b.bin", "\n\n%PDF-1.7\n")));
  EXPECT_FALSE(IsPdfFile(Write("c.pdf", "II*\0")));
  EXPECT_FALSE(IsPdfFile(dir_ / "missing.pdf"));
}

}  // namespace
}  // namespace telquin

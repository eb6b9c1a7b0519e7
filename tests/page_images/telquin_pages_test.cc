// telquin-pages as a program: PNG images of every page of a fax file, a
// received fax and a PDF, and clear failures.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "pdf_fixture.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

// A status of -1 means that the command was not started or was ended by a signal, so it cannot be
// taken for an exit status.
struct Result {
  int status = -1;
  std::string out, err;
};

// The tool runs inside the scratch directory, so relative names in the arguments and the images it
// writes belong there. The shell splits the arguments at blanks, so one string can hold several
// options.
Result RunTool(const std::string& arguments, const test::TempDir& scratch) {
  // popen gives back one stream, so the error output goes to a file and stays apart from the names
  // printed on standard output.
  const std::string err_file = scratch / "stderr.txt";
  Result result;
  FILE* pipe = popen(("cd '" + scratch.path() + "' && " + test::BinDir() + "/telquin-pages " +
                      arguments + " 2>" + err_file)
                         .c_str(),
                     "r");
  if (pipe == nullptr)
    return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.out.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // pclose has waited for the tool to end, so the file is complete by now.
  result.err = test::ReadFile(err_file);
  return result;
}

// Dots of a PNG that differ from the page (black where the page is black).
long Different(const std::string& png, const test::Page& page) {
  PIX* pix = pixRead(png.c_str());
  if (pix == nullptr)
    return -1;
  long different = 0;
  if (pixGetWidth(pix) != page.width || pixGetHeight(pix) != page.height) {
    different = -2;
  } else {
    for (int y = 0; y < page.height; y += 3)  // every third row is plenty
      for (int x = 0; x < page.width; ++x) {
        l_uint32 value = 0;
        pixGetPixel(pix, x, y, &value);
        // At depth 1 Leptonica holds black as 1. In deeper images low values are dark, and the
        // line is drawn at 128.
        const bool black = pixGetDepth(pix) == 1 ? value == 1 : value < 128;
        different += black != (page.At(x, y) != 0);
      }
  }
  pixDestroy(&pix);
  return different;
}

TEST(TelquinPages, EveryPageOfAFaxFileBecomesAPng) {
  test::TempDir dir;
  const std::vector<test::Page> pages = {test::PatternPage(1700, 2200, 1),
                                         test::PatternPage(1700, 2200, 2)};
  test::WritePages(dir / "INV.TIF", pages, 200, 200);
  Result result = RunTool("INV.TIF", dir);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "INV-1.png\nINV-2.png\n");
  for (size_t i = 0; i < pages.size(); ++i)
    EXPECT_EQ(Different(dir / ("INV-" + std::to_string(i + 1) + ".png"), pages[i]), 0);

  // One page, to a prefix of one's own; the list writes nothing.
  result = RunTool("--page 2 -o out/p INV.TIF", dir);
  EXPECT_NE(result.status, 0);  // no folder "out"
  std::filesystem::create_directory(dir / "out");
  // The same command now works, so the failure before came from the missing folder, which the tool
  // does not create.
  result = RunTool("--page 2 -o out/p INV.TIF", dir);
  ASSERT_EQ(result.status, 0) << result.err;
  // The name keeps the page's number in the file, although it is the one image written.
  EXPECT_EQ(result.out, "out/p-2.png\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/p-1.png"));
  result = RunTool("-l INV.TIF", dir);
  EXPECT_EQ(result.out,
            "page 1: 1700 x 2200 dots, 200 x 200 dpi\npage 2: 1700 x 2200 dots, 200 x 200 dpi\n");
}

TEST(TelquinPages, AReceivedFaxAndAPdfAreShownAsOnPaper) {
  test::TempDir dir;
  // Standard resolution: each row stands for two.
  test::WritePages(dir / "in.tif", {test::PatternPage(1728, 1100, 3)}, 204, 98);
  Result result = RunTool("-l in.tif", dir);
  EXPECT_EQ(result.out, "page 1: 1728 x 2290 dots, 204 x 204 dpi\n");
  test::PdfPage page;
  // PDF measures in points, 72 to the inch, from the bottom left corner. On an 11 inch page this
  // one-inch box lies 1 to 2 inches below the top, so at 200 dpi it covers dots 200 to 400 both
  // ways.
  page.boxes = {{72, 648, 72, 72}};
  test::WriteFile(dir / "order.pdf", test::MakePdf({page, page, page}));
  result = RunTool("order.pdf", dir);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "order-1.png\norder-2.png\norder-3.png\n");
  // The last of three equal pages is opened, which shows that later pages are drawn and not just
  // named.
  PIX* pix = pixRead((dir / "order-3.png").c_str());
  ASSERT_NE(pix, nullptr);
  EXPECT_EQ(pixGetWidth(pix), 1700);
  l_uint32 value = 0;
  pixGetPixel(pix, 300, 300, &value);  // inside the box
  EXPECT_EQ(value, 1u);
  pixDestroy(&pix);
}

TEST(TelquinPages, FailuresSayWhatAndExitNonZero) {
  test::TempDir dir;
  test::WriteFile(dir / "bad.tif", "II*\0garbage");
  // Status 1 stands for a file that cannot be shown, 2 for a wrong command line. Page 0 gives 2
  // although bad.tif is damaged as well, so the arguments are checked first.
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {
      {"missing.tif", 1, "telquin-pages: File not found: 'missing.tif'"},
      {"bad.tif", 1, "'bad.tif' is not a TIFF file or is damaged"},
      {"", 2, "no FILE given"},
      {"--page 0 bad.tif", 2, "not a page number: '0'"},
      {"--frobnicate bad.tif", 2, "bad option '--frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Result result = RunTool(c.arguments, dir);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  const Result help = RunTool("--help", dir);
  // Help that was asked for counts as success and goes to standard output, not to the error
  // output.
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: telquin-pages [OPTION]... FILE\n", 0), 0u);
}

}  // namespace
}  // namespace telquin

// The PDF reading process stamps plain black glyphs itself instead of
// letting Splash draw them dot by dot, and fills rectangles square on the
// page itself: every page must come out dot for dot as Splash draws it,
// whatever the text and the fills do (sizes, turns, clipping, grey,
// outlines, the page's edges). Poppler's inner classes change between
// versions: this is what tells when they no longer fit.
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <gtest/gtest.h>
#include <splash/SplashBitmap.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pdf_fax_device.h"
#include "pdf_fixture.h"

namespace telquin {
namespace {

struct Drawn {
  std::vector<uint8_t> dots;
  long stamped = 0;
  long filled = 0;
  long black = 0;
};

// Pages 1..n of `doc`, each turned by `rotate`, through one device.
std::vector<Drawn> DrawAll(PDFDoc& doc, bool quick, int rotate) {
  imaging::FaxOutputDev device;
  device.SetQuickDrawing(quick);
  device.startDoc(&doc);
  std::vector<Drawn> pages;
  for (int page = 1; page <= doc.getNumPages(); ++page) {
    const long before = device.StampedGlyphs(), filled_before = device.FilledRectangles();
    doc.displayPageSlice(&device, page, 200, 200, rotate, false, true, false, 0, 0, 1728, 2400);
    SplashBitmap* bitmap = device.getBitmap();
    const auto* data = bitmap->getDataPtr();
    Drawn drawn;
    drawn.dots.assign(data, data + static_cast<size_t>(bitmap->getRowSize()) * bitmap->getHeight());
    for (uint8_t byte : drawn.dots)
      drawn.black += 8 - __builtin_popcount(byte);
    drawn.stamped = device.StampedGlyphs() - before;
    drawn.filled = device.FilledRectangles() - filled_before;
    pages.push_back(std::move(drawn));
  }
  return pages;
}

TEST(PdfGlyphs, StampedTextIsDotForDotWhatSplashDraws) {
  if (!globalParams)
    globalParams = std::make_unique<GlobalParams>();
  std::string lines;
  const char* sizes[] = {"4", "6.5", "7", "9", "10.3", "12", "18", "31"};
  double y = 760;
  for (const char* size : sizes) {
    lines += std::string("BT /F1 ") + size + " Tf 36 " + std::to_string(y) +
             " Td (Invoice 4711 - Total due 1,234.56 EUR; qu'il y ait {[(@)]}) Tj ET\n";
    y -= 30;
  }
  std::string content = lines +
                        // Over the left, right, top and bottom edges of the page.
                        "BT /F1 14 Tf -7 500 Td (Left edge) Tj ET\n"
                        "BT /F1 14 Tf 560 470 Td (Right edge text) Tj ET\n"
                        "BT /F1 14 Tf 200 787 Td (Top edge) Tj ET\n"
                        "BT /F1 14 Tf 200 -4 Td (Bottom edge) Tj ET\n"
                        // Clipped through the glyphs, and clipped to a box around them.
                        "q 100 300 80 6 re W n BT /F1 20 Tf 90 300 Td (Clipped text) Tj ET Q\n"
                        "q 50 250 500 40 re W n BT /F1 12 Tf 60 260 Td (Inside its clip) Tj ET Q\n"
                        // Grey, white on black, outlined, invisible, turned, stretched.
                        "BT 0.5 g /F1 16 Tf 40 220 Td (Grey text) Tj ET 0 g\n"
                        "40 180 300 30 re f BT 1 g /F1 16 Tf 45 188 Td (White on black) Tj ET 0 g\n"
                        "BT 1 Tr 0.4 w /F1 24 Tf 350 188 Td (Outlined) Tj ET\n"
                        "BT 3 Tr /F1 24 Tf 350 150 Td (Invisible) Tj ET\n"
                        "BT /F1 11 Tf 0 1 -1 0 580 100 Tm (Turned a quarter) Tj ET\n"
                        "BT /F1 11 Tf 0.7 0.3 -0.3 0.7 300 100 Tm (Slanted) Tj ET\n"
                        "BT /F1 11 Tf 150 Tz 40 120 Td (Stretched) Tj ET\n"
                        // Font and matrix changes inside saved states.
                        "q 0.5 0 0 0.5 0 0 cm BT /F1 20 Tf 80 100 Td (Half size) Tj ET Q\n"
                        "BT /F1 9 Tf 40 60 Td (After the restore) Tj ET\n"
                        // Grey and black rectangles at fractions of a dot,
                        // clipped, turned, thin, over the edge.
                        "0.9 g 30.3 700.2 200.45 40.6 re f 0.5 g 250.1 650.77 80.3 90.2 re f\n"
                        "0 g 400.6 600.4 0.7 50 re f 0.2 g 400.2 590.3 90 0.4 re f\n"
                        "0.75 g 590 20 60 60 re f 0.3 g -10 -10 40.5 40.5 re f\n"
                        "q 100 400 50 50 re W n 0.6 g 80 380 120 120 re f Q\n"
                        "q 300 50.2 0.4 40 re W n 0.5 g 290 40 30 60 re f Q\n"
                        "q 0.866 0.5 -0.5 0.866 300 300 cm 0.8 g 0 0 60 40 re f Q\n"
                        "0.85 g 320 100 200 50 re f* 0 g\n"
                        "q BT /F1 9 Tf 1 0 0 1 40 40 Tm (Saved) Tj Q (Restored) Tj ET\n";
  std::vector<test::PdfPage> pages = {
      {612, 792, 0, {}, content}, {792, 612, 0, {}, content}, {612, 792, 90, {}, content}};
  const std::string pdf = test::MakePdf(pages, true);
  for (int rotate : {0, 90}) {
    SCOPED_TRACE("turned " + std::to_string(rotate));
    std::vector<Drawn> quick, splash;
    for (bool fast : {true, false}) {
      auto doc = std::make_unique<PDFDoc>(
          new MemStream(pdf.data(), 0, static_cast<Goffset>(pdf.size()), Object(objNull)));
      ASSERT_TRUE(doc->isOk());
      (fast ? quick : splash) = DrawAll(*doc, fast, rotate);
    }
    ASSERT_EQ(quick.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      EXPECT_GT(quick[i].stamped, 100);
      EXPECT_EQ(splash[i].stamped, 0);
      EXPECT_GE(quick[i].filled, 5);
      EXPECT_EQ(splash[i].filled, 0);
      EXPECT_GT(quick[i].black, 40000);
      EXPECT_EQ(quick[i].black, splash[i].black);
      EXPECT_TRUE(quick[i].dots == splash[i].dots);
    }
  }
}

}  // namespace
}  // namespace telquin

// Text drawn through the device context: font sizing by cell height and
// average width, fixed-pitch fallback, positions, encodings, and a ruler
// measured in the written page file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "image_control.h"
#include "page_files.h"
#include "test_env.h"

namespace telquin {
namespace {

using test::BlackAt;
using test::BlackDots;

// 0 stands for no AppError; an exception of another type passes through and fails the test.
long ErrorNumberOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& e) {
    return e.number();
  }
  return 0;
}

// Rounds half to even, as the page layout converts to whole numbers.
int RoundHalfEven(double value) {
  // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2, 11.5 gives
  // 12.
  return static_cast<int>(std::nearbyint(value));
}

LogFont PageFont(const std::string& face, double lpi, double cpi) {
  LogFont font;
  // At 200 dots per inch, 6 lines give 33.3, so 33; 10 characters give 20 - 1 = 19.
  font.height = RoundHalfEven(200 / lpi);
  font.width = RoundHalfEven(200 / cpi - 1);
  font.SetFaceName(face);
  return font;
}

std::unique_ptr<ImageControl> WhitePage(int width, int height) {
  auto control = CreateImageControl();
  // A new bitmap is all black; Invert makes it white paper.
  control->CreateBitmap(width, height, 1);
  control->Invert();
  return control;
}

TEST(TextDrawing, CellHeightAndAverageWidthComeFromLinesAndCharactersPerInch) {
  struct Case {
    double cpi;
    int width;
  } cases[] = {{9.5, 20}, {16, 12}, {10, 19}, {12, 16}};
  for (const char* face : {"Lucida Console", "Courier New", "DejaVu Sans Mono"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << face << " CPI " << c.cpi);
      const LogFont description = PageFont(face, 6, c.cpi);
      ASSERT_EQ(description.height, 33);
      ASSERT_EQ(description.width, c.width);
      auto page = WhitePage(100, 100);
      auto font = page->hDC().CreateFontIndirect(description);
      const TextMetrics metrics = font->Metrics();
      EXPECT_EQ(metrics.height, 33);
      EXPECT_EQ(metrics.ascent + metrics.descent, 33);
      EXPECT_GT(metrics.ascent, metrics.descent);
      // A fixed-pitch face: every character advances by the asked width.
      std::set<int> advances;
      // A set with one member proves that all 95 printable ASCII characters share one advance, the
      // width asked for.
      for (char32_t cp = U' '; cp <= U'~'; ++cp)
        advances.insert(font->Advance(cp));
      EXPECT_EQ(advances, std::set<int>{c.width});
    }
  }
}

TEST(TextDrawing, FaceNotInstalledFallsBackToAFixedPitchFace) {
  auto page = WhitePage(100, 100);
  auto& dc = page->hDC();
  const auto lucida = dc.CreateFontIndirect(PageFont("Lucida Console", 6, 10));
  // Needs a machine without Lucida Console and, further down, with DejaVu Sans Mono.
  EXPECT_NE(lucida->Metrics().face_name, "Lucida Console");
  // i and W differ widely in a proportional face, so equal advances point to a fixed-pitch one.
  EXPECT_EQ(lucida->Advance(U'i'), lucida->Advance(U'W')) << lucida->Metrics().face_name;
  const auto dejavu = dc.CreateFontIndirect(PageFont("DejaVu Sans Mono", 6, 10))->Metrics();
  EXPECT_EQ(dejavu.face_name, "DejaVu Sans Mono");
  const auto nonsense = dc.CreateFontIndirect(PageFont("No Such Face 123", 6, 10));
  EXPECT_EQ(nonsense->Advance(U'i'), nonsense->Advance(U'W'));
}

TEST(TextDrawing, FaceNameOfMoreThan32CharactersFails) {
  LogFont font;
  const std::string name32(32, 'a');
  font.SetFaceName(name32);  // 32 fits
  EXPECT_EQ(ErrorNumberOf([&] { font.SetFaceName(name32 + "a"); }), kSubscriptOutOfRange);
  // The refused name must leave the earlier one in place.
  EXPECT_EQ(font.face_name, name32);
  // 32 characters of two bytes each are 32 characters.
  std::string accented;
  // This makes 64 bytes, so a limit counted in bytes would throw.
  for (int i = 0; i < 32; ++i)
    accented += "\xC3\xA9";
  font.SetFaceName(accented);
  // The check also guards a record filled in directly.
  LogFont direct;
  direct.height = 33;
  // Set without SetFaceName, so this name is first checked when the font is made.
  direct.face_name = name32 + "b";
  auto page = WhitePage(10, 10);
  EXPECT_EQ(ErrorNumberOf([&] { page->hDC().CreateFontIndirect(direct); }), kSubscriptOutOfRange);
}

TEST(TextDrawing, RefusesTurnedAndGiantFonts) {
  auto page = WhitePage(10, 10);
  LogFont turned = PageFont("Lucida Console", 6, 10);
  // The escapement is in tenths of a degree: 900 is a quarter turn.
  turned.escapement = 900;
  EXPECT_EQ(ErrorNumberOf([&] { page->hDC().CreateFontIndirect(turned); }), kInvalidProcedureCall);
  LogFont giant = PageFont("Lucida Console", 6, 10);
  giant.height = 200000;  // LPI 0.001
  EXPECT_EQ(ErrorNumberOf([&] { page->hDC().CreateFontIndirect(giant); }), kImageFontFailed);
}

// Top and bottom black rows of a column.
std::pair<int, int> BlackRows(const ImageControl& control, int x) {
  // -1, -1 means the column has no black. White gaps between the two rows are not noticed.
  int first = -1, last = -1;
  for (int y = 0; y < control.ImageHeight(); ++y) {
    if (BlackAt(control, x, y)) {
      if (first < 0)
        first = y;
      last = y;
    }
  }
  return {first, last};
}

TEST(TextDrawing, RowsAtSixLinesPerInchStartAtTheirCellTop) {
  const int expected[] = {0, 33, 67, 100, 133, 167, 200};
  for (int k = 0; k <= 6; ++k) {
    // Each row is rounded from its own multiple, not added up from 33: row 2 is 66.7, so 67, and
    // row 6 is 200 where adding would give 198.
    const int y = RoundHalfEven(200.0 / 6 * k);
    ASSERT_EQ(y, expected[k]);
    auto page = WhitePage(60, 260);
    auto& dc = page->hDC();
    dc.SelectObject(dc.CreateFontIndirect(PageFont("Lucida Console", 6, 10)));
    dc.SetBkColor(Rgb(0, 0, 0));  // the opaque cell shows where the row lies
    dc.TextOut(0, y, "AB");
    // Column 5 lies in the first cell. 33 rows from y end at y + 32, and two cells of 19 dots fill
    // columns 0..37.
    EXPECT_EQ(BlackRows(*page, 5), std::make_pair(y, y + 32)) << "row " << k;
    EXPECT_TRUE(BlackAt(*page, 37, y));
    EXPECT_FALSE(BlackAt(*page, 38, y));
  }
}

TEST(TextDrawing, AlignmentModesAndColours) {
  auto page = WhitePage(200, 100);
  auto& dc = page->hDC();
  auto font = dc.CreateFontIndirect(PageFont("Lucida Console", 6, 10));
  const int ascent = font->Metrics().ascent;
  dc.SelectObject(font);
  // SetTextAlign returns the mode it replaces, here the default.
  EXPECT_EQ(dc.SetTextAlign(kTaBaseline | kTaRight), kTaLeft | kTaTop);
  dc.SetBkColor(Rgb(0, 0, 0));
  dc.TextOut(100, 50, "A");  // cell ends at x 100, baseline at y 50
  // The cell's top is the baseline less the ascent. Right alignment ends the 19-dot cell just
  // before x 100, so it fills 81..99 and column 90 is inside.
  EXPECT_EQ(BlackRows(*page, 90), std::make_pair(50 - ascent, 50 - ascent + 32));
  EXPECT_TRUE(BlackAt(*page, 81, 50));
  EXPECT_FALSE(BlackAt(*page, 100, 50));
  EXPECT_EQ(dc.SetTextAlign(kTaLeft), kTaBaseline | kTaRight);
  EXPECT_EQ(ErrorNumberOf([&] { dc.SetTextAlign(1); }), kInvalidProcedureCall);

  // Transparent mode draws only the glyph; white text on black shows up.
  auto dark = CreateImageControl();
  dark->CreateBitmap(60, 40, 1);  // all black
  auto& ddc = dark->hDC();
  ddc.SelectObject(ddc.CreateFontIndirect(PageFont("Lucida Console", 6, 10)));
  ddc.SetTextColor(Rgb(255, 255, 255));
  EXPECT_EQ(ddc.SetBkMode(kTransparent), kOpaque);
  ddc.TextOut(0, 0, "H");
  const auto dots = BlackDots(*dark);
  const int white = static_cast<int>(std::count(dots.begin(), dots.end(), 0));
  // White dots are the 0 entries. More than 30 shows that a glyph was drawn; fewer than half of
  // the 19 x 33 cell (313) shows that its background was not filled.
  EXPECT_GT(white, 30);
  EXPECT_LT(white, 19 * 33 / 2);
  EXPECT_EQ(ErrorNumberOf([&] { ddc.SetBkMode(3); }), kInvalidProcedureCall);
}

TEST(TextDrawing, TextIsUtf8WhenValidElseWindows1252) {
  // Gives the dots drawn and the measured width, so the encodings can be compared in shape and in
  // length.
  auto draw = [](std::string_view text) {
    auto page = WhitePage(120, 40);
    auto& dc = page->hDC();
    dc.SelectObject(dc.CreateFontIndirect(PageFont("Lucida Console", 6, 10)));
    dc.TextOut(0, 0, text);
    return std::make_pair(BlackDots(*page), dc.GetTextExtentPoint32(text).cx);
  };
  const auto utf8 = draw("caf\xC3\xA9 \xE2\x82\xAC");  // café €
  const auto ansi = draw("caf\xE9 \x80");              // the same in Windows-1252
  // Six characters of 19 dots: the accented letter and the euro sign count once each, though they
  // take two and three bytes in UTF-8.
  EXPECT_EQ(utf8.second, 6 * 19);
  EXPECT_EQ(ansi.second, 6 * 19);
  EXPECT_EQ(utf8.first, ansi.first);
  // Plain text of the same length must look different, or the equal dots above would prove little.
  const auto plain = draw("cafe E");
  EXPECT_NE(plain.first, utf8.first);
  // One bad byte makes the whole string Windows-1252: three characters.
  EXPECT_EQ(draw("\xC3\xA9\xFF").second, 3 * 19);
}

TEST(TextDrawing, TextPastTheEdgesIsCutOff) {
  auto page = WhitePage(50, 30);
  auto& dc = page->hDC();
  dc.SelectObject(dc.CreateFontIndirect(PageFont("Lucida Console", 6, 10)));
  dc.SetBkColor(Rgb(0, 0, 0));
  dc.TextOut(-10, -20, "WWWWWWWW");
  // Just the cell's corner shows, columns 45..49 and rows 25..29, so 49, 29 is black while 44, 24
  // stays white.
  dc.TextOut(45, 25, "W");
  dc.TextOut(32767, 32767, "W");
  // 3000 cells of 19 dots run from -40000 to 17000, across the whole page, but rows -40..-8 lie
  // above it, so nothing may appear.
  dc.TextOut(-40000, -40, std::string(3000, 'W'));
  EXPECT_TRUE(BlackAt(*page, 0, 0));
  EXPECT_TRUE(BlackAt(*page, 49, 29));
  EXPECT_FALSE(BlackAt(*page, 44, 24));
}

// The bars of one drawn row of the written page: [first, last] dot columns
// of each run of black on page row y.
std::vector<std::pair<int, int>> RunsOnRow(const test::TiffPage& page, int y) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < page.width; ++x) {
    if (!page.Black(x, y))
      continue;
    const int start = x;
    // Leaves x on the last black dot of the run; the outer ++x then steps past it.
    while (x + 1 < page.width && page.Black(x + 1, y))
      ++x;
    runs.emplace_back(start, x);
  }
  return runs;
}

TEST(TextDrawing, RulerBarsStandWhereTheAdvanceSaysInTheWrittenPage) {
  test::TempDir dir;
  std::string ruler;
  for (int i = 0; i < 8; ++i)
    ruler += "123456789|";

  // Text image, form and page as the page layout builds them.
  auto form = WhitePage(1700, 2200);
  auto text = WhitePage(1700, 2200);
  auto& dc = text->hDC();
  auto font = dc.CreateFontIndirect(PageFont("Lucida Console", 6, 10));
  dc.SetTextAlign(kTaLeft | kTaTop);
  auto old = dc.SelectObject(font);
  const int rows = 7;
  for (int k = 0; k < rows; ++k)
    dc.TextOut(0, RoundHalfEven(200.0 / 6 * k), ruler);
  const int advance = font->Advance(U'|');
  ASSERT_EQ(dc.GetTextExtentPoint32(ruler).cx, 80 * advance);
  dc.SelectObject(old);

  auto main = CreateImageControl();
  main->SethImage(form->hImage());
  // A quarter inch right and half an inch down: the text starts at 50, 100, which the positions
  // below add back.
  main->Merge(*text, RoundHalfEven(.25 * 200), RoundHalfEven(.5 * 200), 0, 128);
  main->SetCompression(kCompressionCcittG4);
  main->SetAppendImage(false);
  const std::string page_file = dir / "RULER.TIF";
  main->SaveAs(page_file);

  const auto pages = test::ReadTiffPages(page_file);
  ASSERT_EQ(pages.size(), 1u);
  const int ascent = font->Metrics().ascent;
  for (int k = 0; k < rows; ++k) {
    SCOPED_TRACE(::testing::Message() << "row " << k);
    // Below the baseline only the bars reach: digits do not descend.
    const int y = 100 + RoundHalfEven(200.0 / 6 * k) + ascent + 2;
    const auto bars = RunsOnRow(pages[0], y);
    ASSERT_EQ(bars.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      // Bar i is character 10 * i + 9, counted from 0. With an advance of 19 the first bar's cell
      // starts at 50 + 171 = 221.
      const int cell_left = 50 + (10 * i + 9) * advance;
      const double centre = (bars[i].first + bars[i].second) / 2.0;
      // The glyph may sit up to a dot off the cell's centre, but the spacing must be exact: bar 3
      // stands 570 dots after bar 0.
      EXPECT_LE(std::abs(centre - (cell_left + advance / 2.0)), 1.0) << "bar " << i;
      EXPECT_EQ(bars[i].first - bars[0].first, 10 * i * advance) << "bar " << i;
    }
  }
}

}  // namespace
}  // namespace telquin

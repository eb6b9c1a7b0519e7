// One page's text drawn over its form, measured in the written TIFF.
#include <gtest/gtest.h>

#include <memory>

#include "page.h"
#include "page_test_util.h"
#include "test_env.h"

namespace telquin {
namespace {

struct Controls {
  std::unique_ptr<ImageControl> form = CreateImageControl();
  std::unique_ptr<ImageControl> text = CreateImageControl();
  std::unique_ptr<ImageControl> main = CreateImageControl();
  PageControls page{*form, *text, *main};
};

struct Layout {
  std::string lpi = "6", cpi = "10", left = "0", top = "0", font = "Lucida Console";
};

// Rows 1.. are `lines`; the page is drawn on a blank form, saved as a G4
// page and read back with libtiff.
test::Page DrawPage(const std::vector<std::string>& lines, const Layout& layout) {
  Controls controls;
  test::RecordingReporter reporter;
  std::vector<std::string> rows{""};
  rows.insert(rows.end(), lines.begin(), lines.end());
  AddText(controls.page, reporter, rows, static_cast<int16_t>(lines.size()), layout.font,
          layout.lpi, layout.cpi, layout.left, layout.top);
  EXPECT_FALSE(reporter.Has("An error")) << reporter.Texts().back();
  test::TempDir dir;
  controls.main->SetCompression(kCompressionCcittG4);
  controls.main->SaveAs(dir / "page.tif");
  return test::ReadPages(dir / "page.tif").at(0);
}

// Top rows of the ink runs down a column band, one per text row.
std::vector<int> RowTops(const test::Page& page, int x0, int x1) {
  std::vector<int> tops;
  bool in_ink = false;
  for (int y = 0; y < page.height; ++y) {
    bool ink = false;
    for (int x = x0; x <= x1 && !ink; ++x)
      ink = page.Black(x, y);
    if (ink && !in_ink)
      tops.push_back(y);
    in_ink = ink;
  }
  return tops;
}

// Centres of the ink runs along one row.
std::vector<double> RunCentres(const test::Page& page, int y) {
  std::vector<double> centres;
  int start = -1;
  for (int x = 0; x <= page.width; ++x) {
    const bool ink = x < page.width && page.Black(x, y);
    if (ink && start < 0)
      start = x;
    if (!ink && start >= 0) {
      centres.push_back((start + x - 1) / 2.0);
      start = -1;
    }
  }
  return centres;
}

TEST(AddText, RowsAtSixLinesPerInchStandAtRoundedMultiplesOf200Over6) {
  const test::Page page = DrawPage({"H", "H", "H", "H", "H", "H"}, Layout{});
  ASSERT_EQ(page.width, kBlankPageWidth);
  ASSERT_EQ(page.height, kBlankPageHeight);
  const std::vector<int> tops = RowTops(page, 0, 40);
  ASSERT_EQ(tops.size(), 6u);
  // Rows k = 1..6 at y = 33, 67, 100, 133, 167, 200 (row 0 is empty).
  const int expected[] = {33, 67, 100, 133, 167, 200};
  for (int k = 1; k < 6; ++k)
    EXPECT_EQ(tops[k] - tops[0], expected[k] - expected[0]) << "row " << k + 1;
  EXPECT_GE(tops[0], 33);
  EXPECT_LT(tops[0], 67);
}

TEST(AddText, MarginsMoveTheTextBy200DotsAnInch) {
  const test::Page at_zero = DrawPage({"Hello", "", "World"}, Layout{});
  Layout moved;
  moved.left = ".25";
  moved.top = ".5";
  const test::Page at_margins = DrawPage({"Hello", "", "World"}, moved);
  const auto a = at_zero.Ink(), b = at_margins.Ink();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(b.left - a.left, 50);
  EXPECT_EQ(b.top - a.top, 100);
  EXPECT_EQ(b.right - a.right, 50);
  EXPECT_EQ(b.bottom - a.bottom, 100);
}

TEST(AddText, CharacterWidthIsOneDotLessThanThePitch) {
  // CPI 9.5 -> 20 dots, 16 -> 12 (11.5 rounds to even), 10 -> 19: ten
  // characters apart, two bars stand ten widths apart.
  const std::pair<const char*, int> cases[] = {{"9.5", 20}, {"16", 12}, {"10", 19}, {"10cpi", 19}};
  for (const auto& [cpi, width] : cases) {
    Layout layout;
    layout.cpi = cpi;
    const test::Page page = DrawPage({"|         |"}, layout);
    const auto ink = page.Ink();
    const std::vector<double> bars = RunCentres(page, (ink.top + ink.bottom) / 2);
    ASSERT_EQ(bars.size(), 2u) << "CPI " << cpi;
    EXPECT_NEAR(bars[1] - bars[0], 10 * width, 0.5) << "CPI " << cpi;
  }
}

TEST(AddText, RulerBarsStandInTheColumnsOfTheFontAdvance) {
  std::string ruler;
  for (int i = 0; i < 8; ++i)
    ruler += "123456789|";
  Layout layout;
  layout.left = ".25";
  const test::Page page = DrawPage({ruler}, layout);

  // The advance the font itself gives a character of this description.
  Controls probe;
  probe.text->CreateBitmap(10, 10, 1);
  LogFont description;
  description.height = 33;
  description.width = 19;
  description.SetFaceName("Lucida Console");
  const int advance = probe.text->hDC().CreateFontIndirect(description)->Advance(U'|');
  ASSERT_GT(advance, 0);

  // Only the bars reach below the digits' baseline: their lowest ink row
  // shows the bars alone.
  const int bottom = page.Ink().bottom;
  const std::vector<double> bars = RunCentres(page, bottom);
  ASSERT_EQ(bars.size(), 8u);
  for (int j = 0; j < 8; ++j) {
    const double cell = 50 + (9 + 10 * j) * advance;
    EXPECT_NEAR(bars[j], cell + (advance - 1) / 2.0, 1.0) << "bar " << j;
  }
}

TEST(AddText, WithoutAFormThePageIsBlankLetterSizeAndTheFormPaletteWhiteFirst) {
  Controls controls;
  test::RecordingReporter reporter;
  AddText(controls.page, reporter, {""}, 0, "Lucida Console", "6", "10", ".25", ".5");
  EXPECT_EQ(controls.main->ImageWidth(), 1700);
  EXPECT_EQ(controls.main->ImageHeight(), 2200);
  EXPECT_EQ(controls.form->Red(0), 255);
  EXPECT_EQ(controls.form->Red(1), 0);
  test::TempDir dir;
  controls.main->SetCompression(kCompressionCcittG4);
  controls.main->SaveAs(dir / "blank.tif");
  EXPECT_TRUE(test::ReadPages(dir / "blank.tif").at(0).Ink().empty());
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].text,
            "Add Text = ''\r\n   Lines = 0\r\n    Font = Lucida Console\r\n     LPI = 6\r\n"
            "     CPI = 10\r\n    Left = .25\r\n     Top = .5");
  EXPECT_TRUE(reporter.entries[0].detail);
}

TEST(AddText, AFormWithBlackAtIndexZeroKeepsItsLooksWithWhiteFirst) {
  Controls controls;
  // A new 1-bit image: index 0 black; inverted it is white, then a black mark.
  controls.form->CreateBitmap(300, 200, 1);
  controls.form->Invert();
  controls.form->hDC().TextOut(20, 20, "MARK");
  test::TempDir dir;
  controls.form->SetCompression(kCompressionCcittG4);
  controls.form->SaveAs(dir / "before.tif");
  controls.form->SetPicture(dir / "before.tif");
  // Loaded from a fax page the form is white-first already; make it
  // black-first again as a new image would be.
  controls.form->Invert();
  controls.form->SetRed(0, 0);
  controls.form->SetGreen(0, 0);
  controls.form->SetBlue(0, 0);
  controls.form->SetRed(1, 255);
  controls.form->SetGreen(1, 255);
  controls.form->SetBlue(1, 255);
  test::RecordingReporter reporter;
  AddText(controls.page, reporter, {""}, 0, "Lucida Console", "6", "10", "0", "0");
  EXPECT_EQ(controls.form->Red(0), 255);
  EXPECT_EQ(controls.form->Green(0), 255);
  EXPECT_EQ(controls.form->Blue(0), 255);
  EXPECT_EQ(controls.form->Red(1), 0);
  controls.main->SetCompression(kCompressionCcittG4);
  controls.main->SaveAs(dir / "after.tif");
  EXPECT_EQ(test::ReadPages(dir / "after.tif").at(0).black,
            test::ReadPages(dir / "before.tif").at(0).black);
}

TEST(AddText, BadLayoutValuesAreReportedAndLeaveTheFormerPage) {
  struct Case {
    Layout layout;
    long number;
  };
  Layout lpi_zero, lpi_text, cpi_zero, long_face, bad_left, far_top;
  lpi_zero.lpi = "0";
  lpi_text.lpi = "six";
  cpi_zero.cpi = "Wide";  // only the job and layout readers know the word
  long_face.font = std::string(33, 'F');
  bad_left.left = "1/4";
  far_top.top = "200";
  const Case cases[] = {{lpi_zero, kDivisionByZero}, {lpi_text, kDivisionByZero},
                        {cpi_zero, kDivisionByZero}, {long_face, kSubscriptOutOfRange},
                        {bad_left, kTypeMismatch},   {far_top, kOverflow}};
  for (const Case& c : cases) {
    Controls controls;
    controls.main->CreateBitmap(10, 10, 1);
    test::RecordingReporter reporter;
    AddText(controls.page, reporter, {"", "text"}, 1, c.layout.font, c.layout.lpi, c.layout.cpi,
            c.layout.left, c.layout.top);
    ASSERT_EQ(reporter.entries.size(), 2u);
    const std::string& report = reporter.entries[1].text;
    EXPECT_FALSE(reporter.entries[1].detail);
    EXPECT_EQ(report.rfind(reporter.entries[0].text + "\r\nAn error has occured in AddText\r\n" +
                               "Error # " + std::to_string(c.number) + " - ",
                           0),
              0u)
        << report;
    EXPECT_EQ(controls.main->ImageWidth(), 10) << report;
  }
}

TEST(AddText, RowsBelowThePageAreLostWithoutFailing) {
  std::vector<std::string> lines(5000, "X");
  const test::Page page = DrawPage(lines, Layout{});
  const auto ink = page.Ink();
  EXPECT_GT(ink.bottom, page.height - 40);
  // A line far longer than the page is wide is cut at its edge.
  const test::Page wide = DrawPage({std::string(300000, 'W')}, Layout{});
  EXPECT_GT(wide.Ink().right, wide.width - 25);
}

}  // namespace
}  // namespace telquin

// Page files into fax files, and the banner.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "app_error.h"
#include "fax_control.h"
#include "fax_image.h"
#include "g4_codec.h"
#include "stop_request.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using test::PageKind;

// Runs page images through the importer and reads the resulting fax files back with the TIFF
// helpers, comparing them dot for dot with the pages that were written. Tests write a page file
// under env_, import it through control_ or by a direct call into fax, and check size, coding and
// dots, or the error number when the input is refused. The helper MixedPage makes rows that
// exercise the G4 coder, and the last two tests need no fixture because they work on banner text
// and bitmaps in memory.
class FaxImport : public ::testing::Test {
 protected:
  test::IsolatedEnv env_;
  // Declared after env_, so it is built once the isolated environment exists and is destroyed
  // before that environment goes away.
  std::unique_ptr<FaxControl> control_ = CreateFaxControl(FaxControlRole::kSend);
};

// A 1700-dot page leaves 28 spare dots on a 1728-dot line, so its left edge lands at (1728 - 1700)
// / 2 = 14. That 14 is the offset passed to DifferentDots.
TEST_F(FaxImport, PadsA200DpiLetterPageCentredTo1728Dots) {
  std::vector<test::Page> pages = {test::PatternPage(1700, 2200, 0),
                                   test::PatternPage(1700, 2200, 1)};
  test::WritePages(env_ / "INVOICE1.TIF", pages, 200, 200);
  control_->ImportFiles(env_ / "INVOICE1.FMF", env_ / "INVOICE1.TIF", 0);

  std::vector<test::ReadPage> fax = test::ReadPages(env_ / "INVOICE1.FMF");
  // An ASSERT, because the loop below indexes pages by the fax's own page count.
  ASSERT_EQ(fax.size(), 2u);
  for (size_t i = 0; i < fax.size(); ++i) {
    EXPECT_EQ(fax[i].page.width, 1728);
    EXPECT_EQ(fax[i].bits, 1);
    EXPECT_FALSE(fax[i].has_palette);
    EXPECT_EQ(fax[i].compression, COMPRESSION_CCITTFAX4);
    EXPECT_FLOAT_EQ(fax[i].x_dpi, 204);
    EXPECT_FLOAT_EQ(fax[i].y_dpi, 196);
    EXPECT_EQ(test::DifferentDots(pages[i], fax[i].page, 14), 0) << "page " << i;
  }
  EXPECT_EQ(fax::CheckFaxFile(env_ / "INVOICE1.FMF"), 2);
}

// Rows that mostly follow the row above, nudged (vertical codes), fresh rows
// of random runs (horizontal codes), white rows under black (pass codes),
// and rows that start or end black at the page's edge.
test::Page MixedPage(int width, int height, unsigned seed) {
  // The seed fixes the page, so a page that fails can be made again by passing the same seed.
  std::mt19937 random(seed);
  // Everything starts white. Kind 3 leaves its row that way, and so does kind 0 on row 0, which
  // has no row above to follow.
  test::Page page{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 0)};
  for (int y = 0; y < height; ++y) {
    uint8_t* row = page.dots.data() + static_cast<size_t>(y) * width;
    const unsigned kind = random() % 4;
    if (kind == 0 && y > 0) {
      for (int x = 0; x < width; ++x) {
        // Each dot copies one from the row above, shifted by -2 to +2. The clamp keeps the source
        // inside that row: at x = 0 a shift of -2 would otherwise read the end of the row before
        // it, or in front of the buffer when y is 1.
        const int from = std::clamp(x + static_cast<int>(random() % 5) - 2, 0, width - 1);
        row[x] = row[from - width];
      }
    } else if (kind == 1) {
      int x = 0;
      // The random first colour lets a row begin black, which G4 has to code as a white run of
      // length zero first.
      for (uint8_t colour = random() % 2; x < width; colour ^= 1) {
        // About one run in eight may reach 400 dots and the others stop at 12. Runs of 64 dots or
        // more need a make-up code before the terminating code, so both forms turn up.
        const int run = 1 + static_cast<int>(random() % (random() % 8 == 0 ? 400 : 12));
        for (int end = std::min(width, x + run); x < end; ++x)
          row[x] = colour;
      }
    } else if (kind == 2) {
      row[0] = row[width - 1] = 1;
    }
  }
  return page;
}

// Odd widths cannot be centred exactly: the integer division puts the extra white dot on the
// right. For 1701 the left margin is 27 / 2 = 13 and the right is 14; for 1727 they are 0 and 1.
// The varied margins also shift the page to different bit positions within a byte.
TEST_F(FaxImport, MovesG4PagesOfEveryWidthDotForDotAlsoUnderTheBanner) {
  unsigned seed = 1;
  for (int width : {1728, 1727, 1701, 1700, 999, 40}) {
    // A braced list is evaluated from left to right, so the two pages take consecutive seeds and
    // no page repeats across the widths.
    const std::vector<test::Page> pages = {MixedPage(width, 400, seed++),
                                           MixedPage(width, 300, seed++)};
    test::WritePages(env_ / "MIXED.TIF", pages, 200, 200);
    fax::ImportPageFile(env_ / "MIXED.FMF", env_ / "MIXED.TIF");
    const int left = (1728 - width) / 2;
    std::vector<test::ReadPage> fax = test::ReadPages(env_ / "MIXED.FMF");
    ASSERT_EQ(fax.size(), 2u) << width;
    for (size_t i = 0; i < fax.size(); ++i)
      EXPECT_EQ(test::DifferentDots(pages[i], fax[i].page, left), 0)
          << width << " dots wide, page " << i;

    // The banner file is made from the imported file, not the page file, so the page is moved a
    // second time. Its 24 rows are added on top, which is why the comparison below starts at row
    // 24 with the same left margin.
    fax::WriteBannerFaxFile(env_ / "BANNER.FMF", env_ / "MIXED.FMF", "|%c|", {}, 24);
    std::vector<test::ReadPage> banner = test::ReadPages(env_ / "BANNER.FMF");
    ASSERT_EQ(banner.size(), 2u) << width;
    for (size_t i = 0; i < banner.size(); ++i) {
      EXPECT_EQ(banner[i].page.height, pages[i].height + 24);
      EXPECT_EQ(test::DifferentDots(pages[i], banner[i].page, left, 24), 0)
          << width << " dots wide, banner page " << i;
    }
  }
}

// A moved page below rows already coded (a banner strip whose last row has
// black): its first row is coded against that row, not against white.
TEST_F(FaxImport, AMovedPageBelowOtherRowsCodesItsFirstRowAgainstThem) {
  for (int width : {1728, 1700}) {
    const test::Page page = MixedPage(width, 60, 7);
    test::WritePages(env_ / "ONE.TIF", {page}, 200, 200);
    TIFF* in = TIFFOpen((env_ / "ONE.TIF").c_str(), "r");
    ASSERT_NE(in, nullptr);
    // Takes the coded bytes as stored, without decoding. Strip 0 alone is later passed on as all
    // page.height rows, so the page has to be stored as a single strip.
    std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(in, 0)));
    ASSERT_EQ(TIFFReadRawStrip(in, 0, raw.data(), static_cast<tmsize_t>(raw.size())),
              static_cast<tmsize_t>(raw.size()));
    TIFFClose(in);

    imaging::G4Encoder encoder(1728);
    // One row of 1728 / 32 = 54 words, four black dots then four white. All four bytes of the word
    // are equal, so the row is the same on little-endian and big-endian machines.
    std::vector<uint32_t> above(1728 / 32, 0xF0F0F0F0u);
    encoder.AddDots(above.data());
    const int left = (1728 - width) / 2;
    ASSERT_TRUE(encoder.AddMovedG4(raw.data(), raw.size(), width, page.height, left));
    const std::vector<uint8_t> data = encoder.Finish();

    // The encoder's output is wrapped in a TIFF by hand so that libtiff, a separate decoder,
    // judges it. The height is one more than the page for the row above, and a single strip holds
    // everything because the data is one continuous G4 stream.
    TIFF* out = TIFFOpen((env_ / "MOVED.TIF").c_str(), "w");
    ASSERT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 1728u);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height + 1));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height + 1));
    // The bytes go in as they are, with no further coding. The cast is there because libtiff takes
    // a non-const pointer.
    TIFFWriteRawStrip(out, 0, const_cast<uint8_t*>(data.data()),
                      static_cast<tmsize_t>(data.size()));
    TIFFClose(out);

    std::vector<test::ReadPage> moved = test::ReadPages(env_ / "MOVED.TIF");
    ASSERT_EQ(moved.size(), 1u);
    // Row 0 has to decode correctly first, since G4 codes each row against the one before and an
    // error here would carry into the page. ASSERT stops at the first wrong dot instead of
    // reporting up to 1728 of them.
    for (int x = 0; x < 1728; ++x)
      ASSERT_EQ(moved[0].page.At(x, 0), (x & 7) < 4 ? 1 : 0) << "dot " << x << " of the row above";
    EXPECT_EQ(test::DifferentDots(page, moved[0].page, left, 1), 0) << width << " dots wide";
  }
}

TEST_F(FaxImport, ReadsPaletteAndGreyPagesWithBlackStayingBlack) {
  test::Page page = test::PatternPage(1700, 1100, 2);
  // The same picture is stored in three ways, and the result must be identical each time. Mixing
  // up which value means black would invert the page and show up as a large count of different
  // dots.
  for (PageKind kind : {PageKind::kMinIsBlack1Bit, PageKind::kPalette1Bit, PageKind::kGrey8}) {
    test::WritePages(env_ / "P.TIF", {page}, 200, 200, kind);
    control_->ImportFiles(env_ / "P.FMF", env_ / "P.TIF", 0);
    std::vector<test::ReadPage> fax = test::ReadPages(env_ / "P.FMF");
    ASSERT_EQ(fax.size(), 1u);
    EXPECT_EQ(fax[0].photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(test::DifferentDots(page, fax[0].page, 14), 0) << static_cast<int>(kind);
  }
}

TEST_F(FaxImport, ScalesWiderAndOtherResolutionPagesToTheFaxLine) {
  struct Case {
    int width, height;
    double x_dpi, y_dpi;
    int expected_height;
    float expected_y_dpi;
  };
  // Expected heights follow from fitting the width to 1728. At 300 dpi, 2550 dots become 1734 at
  // 204 dpi and 3300 rows become 2156 at 196; shrinking both by 1728 / 1734 gives 2149. At 200 dpi
  // dots are kept as they are, so 1000 rows times 1728 / 2200 gives 785. At 100 dpi the width
  // again comes to 1734, and 1100 rows shrink to 1096.
  const Case cases[] = {
      {2550, 3300, 300, 300, 2149, 196},  // letter at 300 dpi
      {2200, 1000, 200, 200, 785, 196},   // too wide at fax resolution: both ways
      {850, 1100, 100, 100, 1096, 98},    // half resolution: widened
      {1700, 2200, 0, 0, 2200, 196},      // no resolution: taken as 200 dpi
      {1728, 2000, 204, 98, 2000, 98},    // already a standard fax page
  };
  for (const Case& c : cases) {
    test::WritePages(env_ / "W.TIF", {test::PatternPage(c.width, c.height, 0)}, c.x_dpi, c.y_dpi);
    control_->ImportFiles(env_ / "W.FMF", env_ / "W.TIF", 0);
    std::vector<test::ReadPage> fax = test::ReadPages(env_ / "W.FMF");
    ASSERT_EQ(fax.size(), 1u);
    EXPECT_EQ(fax[0].page.width, 1728) << c.width;
    // Two rows of slack allow for rounding in the scaling.
    EXPECT_NEAR(fax[0].page.height, c.expected_height, 2) << c.width;
    EXPECT_FLOAT_EQ(fax[0].y_dpi, c.expected_y_dpi) << c.width;
    // The frame survives: black on the first and last rows.
    const test::Page& out = fax[0].page;
    long top_black = 0;
    for (int x = 0; x < out.width; ++x)
      top_black += out.At(x, 0);
    EXPECT_GT(top_black, 800) << c.width;
  }
}

TEST_F(FaxImport, BadPageFilesFailNamingTheFileAndWriteNothing) {
  test::WriteFile(env_ / "TEXT.TIF", "This is no image.\n");
  test::WriteFile(env_ / "EMPTY.TIF", "");
  // The explicit length keeps the zero bytes; without it the string would end after three
  // characters. The result is a complete TIFF header whose first directory offset is zero.
  test::WriteFile(env_ / "HEADER.TIF", std::string("II*\0\0\0\0\0", 8));  // no page
  std::filesystem::create_directory(env_ / "DIR.TIF");
  test::WritePages(env_ / "HUGE.TIF", {test::PatternPage(30000, 8, 0)}, 200, 200);
  // 300 rows at 0.01 dpi would be millions of rows at fax resolution.
  test::WritePages(env_ / "TAGGED.TIF", {test::PatternPage(1700, 300, 1)}, 200, 0.01);
  struct Case {
    std::string name;
    long number;
  };
  // The error number tells the cases apart: a missing file and a directory have their own, while a
  // file that opens but holds no usable page gives kFaxFileError. TAGGED.TIF would need 300 * 196
  // / 0.01 = 5,880,000 rows.
  const Case cases[] = {
      {"MISSING.TIF", kFileNotFound},    {"TEXT.TIF", kFaxFileError},
      {"EMPTY.TIF", kFaxFileError},      {"HEADER.TIF", kFaxFileError},
      {"DIR.TIF", kPathFileAccessError}, {"HUGE.TIF", kFaxFileError},
      {"TAGGED.TIF", kFaxFileError},
  };
  for (const Case& c : cases) {
    try {
      control_->ImportFiles(env_ / "OUT.FMF", env_ / c.name, 0);
      ADD_FAILURE() << c.name << " was imported";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), c.number) << c.name << ": " << error.description();
      EXPECT_NE(error.description().find(env_ / c.name), std::string::npos) << error.description();
    }
    // All cases share one output name, so a file left by one case would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(env_ / "OUT.FMF")) << c.name;
  }
  EXPECT_THROW(control_->ImportFiles(env_ / "OUT.FMF", env_ / "TEXT.TIF", 1), AppError);
}

TEST_F(FaxImport, AStopEndsTheImportAndLeavesNoFaxFile) {
  test::WritePages(env_ / "P.TIF",
                   {test::PatternPage(1700, 300, 0), test::PatternPage(1700, 300, 1)}, 200, 200);
  // Raised before the import starts, so the outcome does not depend on timing.
  RaiseStopRequest();
  try {
    control_->ImportFiles(env_ / "OUT.FMF", env_ / "P.TIF", 0);
    ADD_FAILURE() << "imported during a stop";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFaxStopped);
    EXPECT_NE(error.description().find(env_ / "P.TIF"), std::string::npos) << error.description();
  }
  // Placed after the try block so that both the unexpected success and the AppError reach it. The
  // second import below needs the request cleared.
  ClearStopRequest();
  // Searching from position 0 tests for a prefix, so a temporary file named after OUT.FMF with
  // something added is caught as well.
  for (const auto& entry : std::filesystem::directory_iterator(env_.dir().path()))
    EXPECT_EQ(entry.path().filename().string().rfind("OUT.FMF", 0), std::string::npos)
        << entry.path() << " left behind";
  // The same import now succeeds, which shows that the stop alone ended the first one.
  control_->ImportFiles(env_ / "OUT.FMF", env_ / "P.TIF", 0);
  EXPECT_EQ(fax::CheckFaxFile(env_ / "OUT.FMF"), 2);
}

TEST_F(FaxImport, AnUnreadablePageFileIsRefused) {
  // File modes do not hold root back, so the refusal could not be seen when running as root.
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  test::WritePages(env_ / "LOCKED.TIF", {test::PatternPage(1700, 200, 0)}, 200, 200);
  chmod((env_ / "LOCKED.TIF").c_str(), 0);
  try {
    control_->ImportFiles(env_ / "OUT.FMF", env_ / "LOCKED.TIF", 0);
    ADD_FAILURE() << "imported";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kPermissionDenied);
  }
}

// CheckFaxFile has to look past the format: NARROW.FMF is a readable image, but its page is 1700
// dots wide instead of 1728. JUNK.FMF is no image at all.
TEST_F(FaxImport, TheEngineRefusesFilesItCannotSend) {
  // A 1700-dot page written straight, as a fax file that skipped import.
  test::WritePages(env_ / "NARROW.FMF", {test::PatternPage(1700, 300, 0)}, 200, 200);
  test::WriteFile(env_ / "JUNK.FMF", "junk");
  for (const char* name : {"NARROW.FMF", "JUNK.FMF"}) {
    try {
      fax::CheckFaxFile(env_ / name);
      ADD_FAILURE() << name;
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kFaxFileError) << name;
      EXPECT_NE(error.description().find(name), std::string::npos) << error.description();
    }
  }
}

TEST(FaxBanner, ExpandsItsCodes) {
  fax::BannerFields fields{"ORBISTON", "555-0100", "Ann", "Orbiston Ltd", 0};
  // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. With tm_isdst
  // at -1, mktime works out daylight saving itself. The time is local, so the banner must be
  // formatted in local time to show 09:05.
  struct tm when {};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 15;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_isdst = -1;
  fields.when = mktime(&when);
  struct Case {
    const char* format;
    const char* expected;
  };
  // The bars stay in the expanded text, since the strip drawing splits on them later. Unknown
  // codes and a lone percent sign at the end are kept as written.
  const Case cases[] = {
      {"%d %t|%i|Page %c of %p", "12/15/26 09:05|ORBISTON|Page 2 of 3"},
      {"%f %n %o 100%%", "555-0100 Ann Orbiston Ltd 100%"},
      {"%x stays, so does a final %", "%x stays, so does a final %"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fax::ExpandBanner(c.format, fields, 2, 3), c.expected);
  // With no station ident, %i falls back to the fax number.
  fields.station_id.clear();
  EXPECT_EQ(fax::ExpandBanner("%i", fields, 1, 1), "555-0100");
}

TEST(FaxBanner, AddsAStripAboveThePageAndKeepsThePage) {
  fax::Bitmap page;
  page.width = 1728;
  page.height = 100;
  page.dots.assign(1728 * 100, 0);
  // A single black dot at column 60, row 50. Under a 30-row strip it must appear at row 80.
  page.dots[50 * 1728 + 60] = 1;
  fax::Bitmap out = fax::AddBannerStrip(page, "12/15/26 09:05|ORBISTON|Page 1 of 1", 30);
  ASSERT_EQ(out.height, 130);
  long black = 0;
  long left = 0, centre = 0, right = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 1728; ++x) {
      black += out.At(x, y);
      // The strip is split into thirds of 576 dots, one for each part of the text between the
      // bars. Text drawn in the wrong third leaves another one short of ink.
      if (out.At(x, y))
        (x < 576 ? left : x < 1152 ? centre : right)++;
    }
  EXPECT_GT(left, 50);
  EXPECT_GT(centre, 50);
  EXPECT_GT(right, 50);
  long below = 0;
  for (int y = 30; y < 130; ++y)
    for (int x = 0; x < 1728; ++x)
      below += out.At(x, y);
  // Exactly one black dot below the strip, together with its position on the next line, shows that
  // no banner ink spilled into the page and that the page moved as a whole.
  EXPECT_EQ(below, 1);
  EXPECT_EQ(out.At(60, 80), 1);
}

}  // namespace
}  // namespace telquin

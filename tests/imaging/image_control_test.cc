// The image control's images: palettes, loading by content, handles, merge,
// scaling, reduction, turning, and TIFF pages read back with libtiff.

#include <gtest/gtest.h>

#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <filesystem>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numeric>

#include "image_control.h"
#include "page_files.h"
#include "test_env.h"

namespace telquin {
namespace {

using test::BlackAt;
using test::BlackDots;
using test::ReadTiffPages;
using test::TempDir;

// Runs the action and turns a thrown AppError into its number; 0 means that nothing was thrown.
// Other exception types pass through and fail the test. The description is written only when an
// AppError is caught, so after a success it still holds its earlier text.
long ErrorNumberOf(const std::function<void()>& action, std::string* description = nullptr) {
  try {
    action();
  } catch (const AppError& e) {
    if (description)
      *description = e.description();
    return e.number();
  }
  return 0;
}

// BlackDots gives one byte of 0 or 1 per dot, so their sum is the number of black dots. The
// largest page here, 2550 x 3300 = 8415000 dots, fits an int.
int CountBlack(const ImageControl& control) {
  const auto dots = BlackDots(control);
  return std::accumulate(dots.begin(), dots.end(), 0);
}

// Paints a black w x h rectangle: the opaque background of one space in a
// font whose cell is h high and w wide.
void Bar(ImageControl& control, int x, int y, int w, int h) {
  // The drawing goes through the control's own device context, so the control must already hold an
  // image; on an empty one TextOut fails with kImageEmpty.
  auto& dc = control.hDC();
  LogFont font;
  font.height = h;
  font.width = w;
  auto made = dc.CreateFontIndirect(font);
  auto old = dc.SelectObject(made);
  // The background of the space is as wide as its advance, so the bar has the asked width only if
  // the font gives exactly w. ASSERT_EQ returns from the enclosing function, which must therefore
  // be void.
  ASSERT_EQ(made->Advance(U' '), w);
  // A space has no ink of its own: the black comes from the background colour alone. The old
  // colour and font are put back afterwards, so that one call leaves nothing behind for the next.
  const ColorRef old_bk = dc.SetBkColor(Rgb(0, 0, 0));
  dc.TextOut(x, y, " ");
  dc.SetBkColor(old_bk);
  dc.SelectObject(old);
}

// A 1-bit white page with a black bar, in the palette order of a new image
// (index 0 black) or of a loaded fax page (index 0 white).
std::unique_ptr<ImageControl> PageWithBar(int width, int height, bool black_at_zero, int bar_x,
                                          int bar_y, int bar_w, int bar_h) {
  // A new 1-bit image has all dots at index 0, which is black. One Invert moves them to index 1,
  // white, and that is already the blank page in the order of a new image.
  auto control = CreateImageControl();
  control->CreateBitmap(width, height, 1);
  control->Invert();
  // For the order of a loaded page the second Invert takes the dots back to index 0, then the
  // palette entries are swapped so that index 0 is white. Both steps are needed: the swap without
  // the Invert would leave a black page.
  if (!black_at_zero) {
    control->Invert();
    control->SetRed(0, 255), control->SetGreen(0, 255), control->SetBlue(0, 255);
    control->SetRed(1, 0), control->SetGreen(1, 0), control->SetBlue(1, 0);
  }
  // The bar comes last, after the palette has its final order; painted earlier, it would be
  // inverted and recoloured along with the page. A width of 0 asks for a blank page.
  if (bar_w > 0)
    Bar(*control, bar_x, bar_y, bar_w, bar_h);
  return control;
}

// Reading properties of an empty control gives zero, null or an empty string, while operations
// that need dots raise kImageEmpty. Code that uses hImage must therefore expect null.
TEST(ImageControl, EmptyControlReadsZeroAndRefusesOperations) {
  auto control = CreateImageControl();
  EXPECT_EQ(control->Picture(), "");
  EXPECT_EQ(control->ImageWidth(), 0);
  EXPECT_EQ(control->ImageColors(), 0);
  EXPECT_EQ(control->ImageXRes(), 0);
  EXPECT_EQ(control->hImage(), nullptr);
  EXPECT_EQ(ErrorNumberOf([&] { control->Invert(); }), kImageEmpty);
  EXPECT_EQ(ErrorNumberOf([&] { control->SaveAs("/tmp/never.tif"); }), kImageEmpty);
  EXPECT_EQ(ErrorNumberOf([&] { control->hDC().TextOut(0, 0, "A"); }), kImageEmpty);
}

TEST(ImageControl, NewOneBitImageIsBlackAtIndexZeroUntilInverted) {
  auto control = CreateImageControl();
  control->CreateBitmap(1700, 2200, 1);
  EXPECT_EQ(control->ImageWidth(), 1700);
  EXPECT_EQ(control->ImageHeight(), 2200);
  EXPECT_EQ(control->ImageColors(), 2);
  EXPECT_EQ(control->ImageXRes(), 0);
  EXPECT_EQ(control->Red(0), 0);
  EXPECT_EQ(control->Red(1), 255);
  // Every dot has index 0 and index 0 is black, so the whole area counts: 1700 x 2200 = 3740000
  // dots.
  EXPECT_EQ(CountBlack(*control), 1700 * 2200);

  control->Invert();  // dots flip, palette stays
  EXPECT_EQ(control->Red(0), 0);
  EXPECT_EQ(control->Blue(1), 255);
  EXPECT_EQ(CountBlack(*control), 0);

  // Inverting again and swapping the palette entries (the page layout's
  // fix-up) keeps the look: still all white, now with white at index 0.
  control->Invert();
  control->SetRed(0, 255), control->SetBlue(0, 255), control->SetGreen(0, 255);
  control->SetRed(1, 0), control->SetBlue(1, 0), control->SetGreen(1, 0);
  EXPECT_EQ(control->Red(0), 255);
  EXPECT_EQ(control->Green(1), 0);
  EXPECT_EQ(CountBlack(*control), 0);
}

// Up to 8 bits the number of colours is 2 to the power of the depth, as in 4 bits for 16. Depths
// 24 and 32 both give 16777216, which is 2 to the 24th: the extra eight bits add no colours.
TEST(ImageControl, ColoursAndPaletteBoundsByDepth) {
  struct Case {
    int depth;
    long colors;
  } cases[] = {{1, 2}, {2, 4}, {4, 16}, {8, 256}, {24, 16777216}, {32, 16777216}};
  for (const Case& c : cases) {
    auto control = CreateImageControl();
    control->CreateBitmap(8, 8, c.depth);
    EXPECT_EQ(control->ImageColors(), c.colors) << c.depth;
    if (c.depth <= 8) {
      // The number of colours is also the first index past the end of the palette, so 2 is refused
      // for a 1-bit image, whose entries are 0 and 1.
      EXPECT_EQ(ErrorNumberOf([&] { control->Red(static_cast<int>(c.colors)); }),
                kSubscriptOutOfRange);
    } else {
      // Images of 24 and 32 bits have no palette to read, so even index 0 is out of range.
      EXPECT_EQ(ErrorNumberOf([&] { control->Red(0); }), kSubscriptOutOfRange);
    }
  }
  auto control = CreateImageControl();
  control->CreateBitmap(8, 8, 1);
  EXPECT_EQ(ErrorNumberOf([&] { control->Red(-1); }), kSubscriptOutOfRange);
  // A wrong index and a wrong value fail differently: an index outside the palette is
  // kSubscriptOutOfRange, a colour part above 255 is kInvalidProcedureCall.
  EXPECT_EQ(ErrorNumberOf([&] { control->SetRed(0, 256); }), kInvalidProcedureCall);
  EXPECT_EQ(ErrorNumberOf([&] { control->CreateBitmap(8, 8, 3); }), kInvalidProcedureCall);
  EXPECT_EQ(ErrorNumberOf([&] { control->CreateBitmap(0, 8, 1); }), kInvalidProcedureCall);
  // 32768 is one more than a signed 16-bit number can hold. The three refused calls differ from a
  // good one in one argument each: depth, zero width, width too large.
  EXPECT_EQ(ErrorNumberOf([&] { control->CreateBitmap(32768, 8, 1); }), kInvalidProcedureCall);
  EXPECT_EQ(control->ImageWidth(), 8);  // a refused CreateBitmap changes nothing
}

// Assigning a handle must behave like a copy in both directions: dots changed in main must not
// reach form, and a palette changed in form must not reach main.
TEST(ImageControl, HandleAssignmentGivesEachControlItsOwnImage) {
  auto form = PageWithBar(200, 100, false, 10, 10, 40, 20);
  auto main = CreateImageControl();
  main->SethImage(form->hImage());
  EXPECT_EQ(BlackDots(*main), BlackDots(*form));

  // Counted before main is inverted, so that the later comparison would notice a change that
  // leaked into form. The bar is 40 x 20 = 800 dots, which leaves 19200 black dots in the inverted
  // main.
  const int form_black = CountBlack(*form);
  main->Invert();
  EXPECT_EQ(CountBlack(*form), form_black);
  EXPECT_EQ(CountBlack(*main), 200 * 100 - form_black);

  main->SethImage(form->hImage());
  // Index 1 of this page is black already. Making index 0 black as well turns every dot black
  // without touching the dots themselves, so this checks that the palette is separate too.
  form->SetRed(0, 0), form->SetGreen(0, 0), form->SetBlue(0, 0);  // form turns all black
  EXPECT_EQ(CountBlack(*form), 200 * 100);
  EXPECT_EQ(CountBlack(*main), form_black);

  // A handle taken earlier keeps the image as it was then.
  const ImageHandle before = main->hImage();
  main->Invert();
  auto other = CreateImageControl();
  other->SethImage(before);
  EXPECT_EQ(CountBlack(*other), form_black);

  // A null handle is a valid assignment and empties the control.
  other->SethImage(nullptr);
  EXPECT_EQ(other->ImageWidth(), 0);
}

TEST(ImageControl, MergeKeepsTheBlackDotsOfBothImages) {
  // Form and text in both palette orders: the result must look the same.
  for (bool form_black_at_zero : {false, true}) {
    for (bool text_black_at_zero : {false, true}) {
      // The form bar covers 0..99 by 0..39. The text bar, shifted by 50 and 100, covers 50..109 by
      // 100..129. They do not overlap, so the total is the plain sum 4000 + 1800 = 5800.
      auto form = PageWithBar(300, 200, form_black_at_zero, 0, 0, 100, 40);
      auto text = PageWithBar(300, 200, text_black_at_zero, 0, 0, 60, 30);
      auto main = CreateImageControl();
      main->SethImage(form->hImage());
      // Merging has to go by the colour a dot shows and not by its index: in two of the four
      // combinations the same index means black in one image and white in the other.
      main->Merge(*text, 50, 100, 0, 128);
      SCOPED_TRACE(::testing::Message() << form_black_at_zero << text_black_at_zero);
      EXPECT_TRUE(BlackAt(*main, 0, 0));      // form mark
      EXPECT_TRUE(BlackAt(*main, 99, 39));    // form mark
      EXPECT_TRUE(BlackAt(*main, 50, 100));   // text mark at the offset
      EXPECT_TRUE(BlackAt(*main, 109, 129));  // its far corner
      EXPECT_FALSE(BlackAt(*main, 110, 130));
      EXPECT_FALSE(BlackAt(*main, 49, 100));
      EXPECT_FALSE(BlackAt(*main, 150, 50));  // white in both stays white
      EXPECT_EQ(CountBlack(*main), 100 * 40 + 60 * 30);
      EXPECT_EQ(main->Red(0), form->Red(0));  // the palette of the target stays
      // main took its image from form's handle, so form must still have only its own 4000 black
      // dots after main was painted on.
      EXPECT_EQ(CountBlack(*form), 100 * 40);
    }
  }
}

TEST(ImageControl, MergeCutsTheSourceAtTheEdgesAndChecksItsArguments) {
  auto main = PageWithBar(100, 100, false, 0, 0, 1, 1);
  auto text = PageWithBar(100, 100, true, 0, 0, 100, 100);
  // Source columns 0..9 land on 90..99 and source rows 95..99 land on 0..4; the rest falls outside
  // and is dropped without an error. The 50 new dots and the one at the top left make 51.
  main->Merge(*text, 90, -95, 0, 128);  // only a 10 x 5 corner lands
  EXPECT_EQ(CountBlack(*main), 1 + 10 * 5);
  EXPECT_EQ(ErrorNumberOf([&] { main->Merge(*text, 0, 0, 1, 128); }), kInvalidProcedureCall);
  EXPECT_EQ(ErrorNumberOf([&] { main->Merge(*text, 0, 0, 0, 300); }), kInvalidProcedureCall);
  auto empty = CreateImageControl();
  // The source must hold an image as well as the target.
  EXPECT_EQ(ErrorNumberOf([&] { main->Merge(*empty, 0, 0, 0, 128); }), kImageEmpty);
}

TEST(ImageControl, MergeOntoColourImagesPaintsOnlyDarkSourceDots) {
  auto main = CreateImageControl();
  main->CreateBitmap(50, 50, 24);
  // A new 24-bit image starts black, so it needs the Invert to become a white ground on which the
  // merged dots can be told apart.
  main->Invert();  // white RGB
  auto text = PageWithBar(50, 50, true, 0, 0, 10, 10);
  // The source covers 50 x 50 dots but only its 10 x 10 bar is dark. The count of 100 shows that
  // its white dots left the target alone, and the bar now starts at 5,5, so 4,5 stays white.
  main->Merge(*text, 5, 5, 0, 128);
  EXPECT_EQ(CountBlack(*main), 100);
  EXPECT_TRUE(BlackAt(*main, 5, 5));
  EXPECT_FALSE(BlackAt(*main, 4, 5));
}

// googletest builds a new fixture object for each test, so every test that uses this class works
// with its own TempDir.
class ImageFiles : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The file names carry endings that contradict or hide the format, such as a PNG called png.bmp. A
// loader that went by the ending would pick the wrong decoder.
TEST_F(ImageFiles, LoadsEveryFormatByContentNotByName) {
  struct Case {
    const char* name;
    int format;
    int depth;
    long colors;
  } cases[] = {
      {"g4.FXO", IFF_TIFF_G4, 1, 2},
      {"grey.tif", IFF_TIFF_LZW, 8, 256},
      {"png.bmp", IFF_PNG, 8, 256},
      {"bmp.png", IFF_BMP, 32, 16777216},
      {"jpeg.gif", IFF_JFIF_JPEG, 32, 16777216},
      {"pnm.FXO", IFF_PNM, 1, 2},
      {"gif.jpg", IFF_GIF, 8, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    test::WriteFixture(path, c.format, 160, 120, c.depth, 300);
    auto control = CreateImageControl();
    control->SetPicture(path);
    EXPECT_EQ(control->Picture(), path);
    EXPECT_EQ(control->ImageWidth(), 160);
    EXPECT_EQ(control->ImageHeight(), 120);
    // A GIF has a colour table that may be smaller than 256 entries, so its count depends on the
    // writer and is not checked.
    if (c.format != IFF_GIF) {
      EXPECT_EQ(control->ImageColors(), c.colors);
    }
    // PNM and GIF have no field for dots per inch, so the resolution is compared only for formats
    // where the fixture's 300 is expected back.
    if (c.format == IFF_TIFF_G4 || c.format == IFF_PNG || c.format == IFF_JFIF_JPEG) {
      EXPECT_EQ(control->ImageXRes(), 300);
    }
    // The look survives: frame and square dark, the middle light.
    EXPECT_TRUE(BlackAt(*control, 0, 0));
    // In a 160 x 120 fixture the dark square covers x 20..39 and y 15..29, so 25,20 lies inside it
    // and 80,60 in the light middle.
    EXPECT_TRUE(BlackAt(*control, 25, 20));
    EXPECT_FALSE(BlackAt(*control, 80, 60));
  }
}

TEST_F(ImageFiles, ReadsEveryNetpbmKind) {
  // Rasters that start with a blank's code (0x0A, 0x20) must load too.
  struct Case {
    const char* name;
    // Strings with zero bytes in the raster are built with an explicit length; from a plain
    // literal they would end at the first zero.
    std::string bytes;
    long colors;
    // What dots 0,0 and 1,0 must look like. The scale depends on the file's own maximum: in p2 the
    // value 15 is full white because the header says 15, and in p6-16bit each dot takes six bytes.
    bool first_dark, second_dark;
  } cases[] = {
      {"p4", std::string("P4\n# comment\n10 2\n") + std::string("\x0a\x00\xff\xc0", 4), 2, false,
       false},
      {"p1", "P1 3 1\n101", 2, true, false},
      {"p5", std::string("P5 2 2 255\n") + std::string("\x20\xff\x00\x00", 4), 256, true, false},
      {"p2", "P2 2 1 15\n0 15", 256, true, false},
      {"p6-16bit",
       std::string("P6 2 1 65535\n") + std::string("\xff\xff\xff\xff\xff\xff", 6) +
           std::string("\x00\x00\x00\x00\x00\x00", 6),
       16777216, false, true},
      {"p3", "P3 2 1 255 0 0 0 255 255 255", 16777216, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    test::WriteFile(path, c.bytes);
    auto control = CreateImageControl();
    control->SetPicture(path);
    EXPECT_EQ(control->ImageColors(), c.colors);
    EXPECT_EQ(BlackAt(*control, 0, 0), c.first_dark);
    EXPECT_EQ(BlackAt(*control, 1, 0), c.second_dark);
  }
  // 0x0a = ....1.1. : dots 4 and 6 of the first row are black.
  auto p4 = CreateImageControl();
  p4->SetPicture(dir_ / "p4");
  EXPECT_TRUE(BlackAt(*p4, 4, 0));
  EXPECT_TRUE(BlackAt(*p4, 6, 0));
  // A row of 10 dots takes two whole bytes, so the second row starts at the third byte, 0xff. Dot
  // 9 of the first row lies in the second byte, which is 0.
  EXPECT_TRUE(BlackAt(*p4, 0, 1));
  EXPECT_FALSE(BlackAt(*p4, 9, 0));
  // The header promises 4 x 4 = 16 bytes and only two follow. A short raster must be an error and
  // not a partly filled image.
  test::WriteFile(dir_ / "short", "P5 4 4 255\n\x01\x02");
  EXPECT_EQ(ErrorNumberOf([&] { p4->SetPicture(dir_ / "short"); }), kImageUnreadable);
}

// Loading a fax TIFF gives white at index 0, the reverse of CreateBitmap. This is the order that
// PageWithBar imitates when black_at_zero is false.
TEST_F(ImageFiles, LoadedFaxPageHasWhiteAtIndexZero) {
  const std::string path = dir_ / "form.tif";
  test::WriteFixture(path, IFF_TIFF_G4, 64, 64, 1, 200);
  auto control = CreateImageControl();
  control->SetPicture(path);
  EXPECT_EQ(control->Red(0), 255);
  EXPECT_EQ(control->Red(1), 0);
  EXPECT_EQ(control->ImageXRes(), 200);
  EXPECT_EQ(control->ImageYRes(), 200);
}

TEST_F(ImageFiles, BadFilesFailNamingTheFileAndKeepTheImage) {
  const std::string good = dir_ / "good.tif";
  test::WriteFixture(good, IFF_TIFF_G4, 64, 48, 1, 200);
  std::string png_bytes;
  {
    // A real PNG is written first so that the damaged files are true beginnings of a good one and
    // pass a check of the signature.
    const std::string png = dir_ / "whole.png";
    test::WriteFixture(png, IFF_PNG, 64, 48, 8, 200);
    png_bytes = test::ReadFile(png);
  }
  test::WriteFile(dir_ / "text.FXO", "This is not an image at all, just words.\n");
  test::WriteFile(dir_ / "empty.FXO", "");
  test::WriteFile(dir_ / "truncated.png", png_bytes.substr(0, png_bytes.size() / 2));
  // Twenty bytes hold the 8-byte PNG signature, the length and type of the first chunk and the
  // width, but not the height.
  test::WriteFile(dir_ / "header.png", png_bytes.substr(0, 20));
  ::mkdir((dir_ / "folder.tif").c_str(), 0755);
  // Opened without waiting for a writer, then refused for what it is.
  ::mkfifo((dir_ / "pipe.tif").c_str(), 0600);

  struct Case {
    std::string name;
    long number;
  } cases[] = {{"missing.tif", kFileNotFound},   {"text.FXO", kImageUnreadable},
               {"empty.FXO", kImageUnreadable},  {"truncated.png", kImageUnreadable},
               {"header.png", kImageUnreadable}, {"folder.tif", kImageUnreadable},
               {"pipe.tif", kImageUnreadable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = CreateImageControl();
    // Each case starts from a loaded image, because a failed SetPicture must leave both the old
    // picture name and the old dots in place.
    control->SetPicture(good);
    std::string description;
    EXPECT_EQ(ErrorNumberOf([&] { control->SetPicture(dir_ / c.name); }, &description), c.number);
    // The message must hold the full path, so that a user can tell which file was meant. Only the
    // missing file gets kFileNotFound; things that exist but cannot be decoded give
    // kImageUnreadable.
    EXPECT_NE(description.find(dir_ / c.name), std::string::npos) << description;
    EXPECT_EQ(control->Picture(), good);
    EXPECT_EQ(control->ImageWidth(), 64);
  }
}

// A small deflate TIFF can ask for gigabytes: 7000 x 7000 grey dots are
// refused before decoding, with the size in the message.
TEST_F(ImageFiles, ASmallFileAskingForAHugeImageIsRefusedBeforeDecoding) {
  const std::string path = dir_ / "bomb.tif";
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 7000);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 7000);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 256);
  // Rows of one repeated value compress extremely well, which makes the file tiny beside the 7000
  // x 7000 = 49000000 bytes that it unpacks to.
  std::vector<uint8_t> row(7000, 255);
  for (uint32_t y = 0; y < 7000; ++y)
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  TIFFClose(tiff);
  // The file is closed first so that all of it is on disk when measured. The limit of 1 MiB
  // (1048576 bytes) proves the premise of the test: the file's own size gives no warning.
  ASSERT_LT(std::filesystem::file_size(path), 1u << 20);
  auto control = CreateImageControl();
  std::string description;
  EXPECT_EQ(ErrorNumberOf([&] { control->SetPicture(path); }, &description), kImageUnreadable);
  // The text is checked besides the number because kImageUnreadable also stands for damaged files;
  // only the message shows that the size was the reason.
  EXPECT_NE(description.find("too large to load: 7000 x 7000 dots"), std::string::npos)
      << description;
}

TEST_F(ImageFiles, RefusesFormatsItDoesNotReadAndHugeImages) {
  // WebP is readable by the library underneath, but not an image this
  // control takes.
  const std::string webp = dir_ / "image.webp";
  test::WriteFixture(webp, IFF_WEBP, 16, 16, 32, 0);
  auto control = CreateImageControl();
  std::string description;
  EXPECT_EQ(ErrorNumberOf([&] { control->SetPicture(webp); }, &description), kImageUnreadable);
  EXPECT_NE(description.find("not a TIFF, PNG, BMP, JPEG, PNM or GIF"), std::string::npos);

  // A few bytes of PBM header asking for 40000 x 40000 dots.
  test::WriteFile(dir_ / "huge.pbm", "P4\n40000 40000\n" + std::string(64, '\0'));
  EXPECT_EQ(ErrorNumberOf([&] { control->SetPicture(dir_ / "huge.pbm"); }, &description),
            kImageUnreadable);
  EXPECT_NE(description.find("40000"), std::string::npos) << description;

  // A GIF whose screen is small but whose image claims 40000 x 40000 dots.
  const std::string gif = std::string("GIF89a\x10\x00\x10\x00\x00\x00\x00", 13) +
                          std::string("\x2c\x00\x00\x00\x00\x40\x9c\x40\x9c\x00\x02\x00\x3b", 13);
  test::WriteFile(dir_ / "huge.gif", gif);
  EXPECT_EQ(ErrorNumberOf([&] { control->SetPicture(dir_ / "huge.gif"); }, &description),
            kImageUnreadable);
  EXPECT_NE(description.find("40000"), std::string::npos) << description;
}

// An empty path is a request to clear the control and not a missing file, so no error is raised.
TEST_F(ImageFiles, PictureEmptyStringEmptiesTheControl) {
  const std::string path = dir_ / "a.tif";
  test::WriteFixture(path, IFF_TIFF_G4, 32, 32, 1, 200);
  auto control = CreateImageControl();
  control->SetPicture(path);
  control->SetPicture("");
  EXPECT_EQ(control->Picture(), "");
  EXPECT_EQ(control->ImageWidth(), 0);
}

TEST_F(ImageFiles, SavesFaxPagesAsGroup4AtFineResolutionNewThenAppended) {
  const std::string page_file = dir_ / "JOB1.TIF";
  // Page 1 in the order of a new image (index 0 black), page 2 in the order
  // of a loaded page, page 3 a 300 dpi grey image: all must come out as
  // black-is-1 pages without a colour table, at 200 x 200 dpi.
  auto one = PageWithBar(1700, 2200, true, 100, 200, 300, 40);
  auto two = PageWithBar(1700, 2200, false, 400, 500, 200, 30);
  auto three = CreateImageControl();
  const std::string grey = dir_ / "grey.png";
  test::WriteFixture(grey, IFF_PNG, 160, 120, 8, 300);
  three->SetPicture(grey);

  one->SetCompression(kCompressionCcittG4);
  one->SetAppendImage(false);
  // The old file is no TIFF, so this save succeeds only if it replaces the file and does not try
  // to append to it.
  test::WriteFile(page_file, "an old page file from an earlier attempt");
  one->SaveAs(page_file);
  two->SetCompression(kCompressionCcittG4);
  two->SetAppendImage(true);
  two->SaveAs(page_file);
  three->SetCompression(kCompressionCcittG4);
  three->SetAppendImage(true);
  three->SaveAs(page_file);

  const auto pages = ReadTiffPages(page_file);
  // ASSERT_EQ stops the test here on a wrong count, since the lines below index pages 0 to 2.
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) {
    EXPECT_EQ(page.compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(page.photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_FALSE(page.has_colormap);
    EXPECT_EQ(page.bits_per_sample, 1);
    EXPECT_FLOAT_EQ(page.xres, 200);
    EXPECT_FLOAT_EQ(page.yres, 200);
  }
  EXPECT_EQ(pages[0].black, BlackDots(*one));
  EXPECT_EQ(pages[1].black, BlackDots(*two));
  // The grey page is stored with 200 dpi although it was loaded with 300. Equal dot lists mean
  // that it still has 160 x 120 dots: only the recorded resolution changes, nothing is resampled.
  EXPECT_EQ(pages[2].black, BlackDots(*three));
  EXPECT_EQ(std::accumulate(pages[0].black.begin(), pages[0].black.end(), 0), 300 * 40);

  // libtiff's own tool sees the same.
  const std::string info = test::RunCommand("tiffinfo " + page_file);
  // tiffinfo counts directories from 0, so directory 2 is the third page.
  EXPECT_NE(info.find("TIFF directory 2"), std::string::npos) << info;
  EXPECT_EQ(info.find("palette"), std::string::npos) << info;
  // Leaving out the first letter matches both "Error" and "error".
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;

  // A new file replaces the old one whole.
  one->SetAppendImage(false);
  one->SaveAs(page_file);
  EXPECT_EQ(ReadTiffPages(page_file).size(), 1u);
}

// A page file is written through one open file between pages; what another
// writer does to the file in between must never be lost or overwritten.
TEST_F(ImageFiles, AppendingFollowsTheFileNowAtThePath) {
  const std::string page_file = dir_ / "JOB.TIF";
  auto ours = PageWithBar(64, 48, true, 0, 0, 8, 8);
  auto theirs = PageWithBar(64, 48, true, 30, 30, 20, 10);
  for (auto* control : {ours.get(), theirs.get()})
    control->SetCompression(kCompressionCcittG4);
  // The append flag is set before every save because it stays on the control from one call to the
  // next.
  const auto save = [&](ImageControl& control, bool append) {
    control.SetAppendImage(append);
    control.SaveAs(page_file);
  };
  const auto page_count = [&] { return ReadTiffPages(page_file).size(); };

  save(*ours, false);
  save(*ours, true);
  EXPECT_EQ(page_count(), 2u);
  // The path now leads to a different file than the one ours last wrote. The next append must land
  // in the new file: 2 pages, where writing on into the old one would show just 1.
  save(*theirs, false);  // replaced by another file
  save(*ours, true);
  EXPECT_EQ(page_count(), 2u);
  // Now the file is the same but longer. The append must go after the foreign page, which gives
  // the order theirs, ours, theirs, ours checked below.
  save(*theirs, true);  // grown by another writer
  save(*ours, true);
  auto pages = ReadTiffPages(page_file);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].black, BlackDots(*theirs));
  EXPECT_EQ(pages[1].black, BlackDots(*ours));
  EXPECT_EQ(pages[2].black, BlackDots(*theirs));
  EXPECT_EQ(pages[3].black, BlackDots(*ours));
  std::filesystem::remove(page_file);  // gone: appending starts it again
  save(*ours, true);
  EXPECT_EQ(page_count(), 1u);
}

TEST_F(ImageFiles, AThousandPagesAreAllThereInOrder) {
  const std::string page_file = dir_ / "LONG.TIF";
  auto control = CreateImageControl();
  control->SetCompression(kCompressionCcittG4);
  for (int page = 0; page < 1000; ++page) {
    // CreateBitmap replaces the control's image on each round, so no bar is left over from the
    // page before; Invert then makes the new black image white.
    control->CreateBitmap(64, 40, 1);
    control->Invert();
    Bar(*control, page % 60, page / 60, 4, 2);  // where the bar is says which page it is
    // Page 0 starts the file and the other 999 are appended to it.
    control->SetAppendImage(page > 0);
    control->SaveAs(page_file);
  }
  const auto pages = ReadTiffPages(page_file);
  ASSERT_EQ(pages.size(), 1000u);
  // Every 37th page is looked at. Page 74, for example, has its bar at 74 % 60 = 14 and 74 / 60 =
  // 1. Bars reach at most x 62 and y 17, so dot 63,39 must be white on every page.
  for (int page = 0; page < 1000; page += 37)
    EXPECT_TRUE(pages[page].Black(page % 60, page / 60) && !pages[page].Black(63, 39))
        << "page " << page + 1;
}

TEST_F(ImageFiles, UncompressedSaveKeepsPaletteAndResolution) {
  auto control = CreateImageControl();
  const std::string grey = dir_ / "grey.png";
  test::WriteFixture(grey, IFF_PNG, 40, 30, 8, 300);
  control->SetPicture(grey);
  // No compression has been chosen on this control. Such a save keeps the 256 colours and the 300
  // dpi, while a Group 4 save makes a two-colour page at 200 dpi.
  control->SaveAs(dir_ / "copy.tif");
  auto copy = CreateImageControl();
  copy->SetPicture(dir_ / "copy.tif");
  EXPECT_EQ(copy->ImageColors(), 256);
  EXPECT_EQ(copy->ImageXRes(), 300);
  EXPECT_EQ(BlackDots(*copy), BlackDots(*control));
}

TEST_F(ImageFiles, SaveFailuresNameTheFile) {
  auto control = PageWithBar(64, 64, true, 0, 0, 8, 8);
  control->SetCompression(kCompressionCcittG4);
  std::string description;
  const std::string no_folder = dir_ / "no/such/folder/P.TIF";
  // A missing folder has its own number, kPathNotFound, apart from kImageWriteFailed for a file
  // that is there but cannot be extended.
  EXPECT_EQ(ErrorNumberOf([&] { control->SaveAs(no_folder); }, &description), kPathNotFound);
  EXPECT_NE(description.find(no_folder), std::string::npos);

  const std::string not_tiff = dir_ / "NOTES.TIF";
  test::WriteFile(not_tiff, "plain text, not a TIFF file, long enough to be read");
  // Appending stays switched on for the rest of the test, so the save to FRESH.TIF is an append as
  // well.
  control->SetAppendImage(true);
  EXPECT_EQ(ErrorNumberOf([&] { control->SaveAs(not_tiff); }, &description), kImageWriteFailed);
  EXPECT_NE(description.find(not_tiff), std::string::npos);
  EXPECT_EQ(ErrorNumberOf([&] { control->SetCompression(3); }), kInvalidProcedureCall);

  // Appending to a file that does not exist yet starts it.
  control->SaveAs(dir_ / "FRESH.TIF");
  EXPECT_EQ(ReadTiffPages(dir_ / "FRESH.TIF").size(), 1u);
}

TEST(ImageControl, ScalesA300DpiOverlayTo200DpiKeepingThinLines) {
  // Bar width 0 gives a blank page, white at index 0. Lines are then drawn in rows 0, 7, 14 up to
  // 3297, each from 51 pieces of 50 dots.
  auto control = PageWithBar(2550, 3300, false, 0, 0, 0, 0);
  for (int y = 0; y < 3300; y += 7)  // lines one dot high
    for (int x = 0; x < 2550; x += 50)
      Bar(*control, x, y, 50, 1);
  auto loaded = CreateImageControl();
  loaded->SethImage(control->hImage());
  // There are 3300 / 7 + 1 = 472 lines, the extra one being row 0. The check makes sure that the
  // source is complete before lines are looked for in the scaled image.
  ASSERT_EQ(CountBlack(*loaded), 2550 * (3300 / 7 + 1));
  const int r = 300 - 1;  // how the page fix-up computes the new size
  // 2550 / 299 * 200 = 1705.7 rounds to 1706 and 3300 / 299 * 200 = 2207.4 to 2207. Dividing by
  // 300 would give 1700 x 2200 instead.
  loaded->ScaleImage(static_cast<int>(std::nearbyint(2550.0 / r * 200)),
                     static_cast<int>(std::nearbyint(3300.0 / r * 200)));
  EXPECT_EQ(loaded->ImageWidth(), 1706);
  EXPECT_EQ(loaded->ImageHeight(), 2207);
  EXPECT_EQ(loaded->ImageColors(), 2);
  EXPECT_EQ(loaded->Red(0), 255);  // palette kept
  EXPECT_EQ(loaded->ImageXRes(), control->ImageXRes());
  // Every horizontal line is still there: count rows that are black across.
  const auto dots = BlackDots(*loaded);
  int line_rows = 0, last_line = -100, gaps_over_6 = 0;
  for (int y = 0; y < 2207; ++y) {
    // Column 853 is the middle of the 1706 dots; one column is enough because the lines run across
    // the whole page.
    if (dots[static_cast<size_t>(y) * 1706 + 853]) {
      if (y - last_line > 6)
        ++gaps_over_6;
      last_line = y, ++line_rows;
    }
  }
  EXPECT_EQ(gaps_over_6, 1) << "a line was lost";  // only the first line starts a run
  EXPECT_GE(line_rows, 3300 / 7);
}

TEST(ImageControl, ScaleKeepsTheRecordedResolution) {
  TempDir dir;
  const std::string path = dir / "form.png";
  test::WriteFixture(path, IFF_PNG, 300, 200, 8, 300);
  auto control = CreateImageControl();
  control->SetPicture(path);
  control->ScaleImage(150, 100);
  // Half the dots on the same paper would mean 150 dpi, but scaling does not recompute the
  // resolution: it still says 300 after shrinking and after enlarging.
  EXPECT_EQ(control->ImageWidth(), 150);
  EXPECT_EQ(control->ImageXRes(), 300);
  EXPECT_EQ(control->ImageYRes(), 300);
  control->ScaleImage(600, 400);  // and enlarging a 1-bit image repeats dots
  EXPECT_EQ(control->ImageWidth(), 600);
  EXPECT_EQ(control->ImageXRes(), 300);
}

TEST(ImageControl, ReducesGreyAndColourImagesToTwoColours) {
  TempDir dir;
  for (int depth : {8, 32}) {
    const std::string path = dir / ("form" + std::to_string(depth) + ".png");
    test::WriteFixture(path, IFF_PNG, 160, 120, depth, 300);
    auto control = CreateImageControl();
    control->SetPicture(path);
    ASSERT_GT(control->ImageColors(), 2);
    // Taken before the reduction for comparison. The fixture's greys are 20 and 230 and its
    // colours come to a brightness of about 30 and 241, all far from the middle, so no dot may
    // change sides.
    const auto look = BlackDots(*control);
    control->ReduceTo(2, false, true);
    EXPECT_EQ(control->ImageColors(), 2);
    // The reduced image has white at index 0, like a loaded fax page and unlike a new bitmap.
    EXPECT_EQ(control->Red(0), 255);
    EXPECT_EQ(control->Red(1), 0);
    EXPECT_EQ(control->ImageXRes(), 300);
    EXPECT_EQ(BlackDots(*control), look);
  }
  auto control = CreateImageControl();
  control->CreateBitmap(10, 10, 24);
  EXPECT_EQ(ErrorNumberOf([&] { control->ReduceTo(1, false, true); }), kInvalidProcedureCall);
  control->ReduceTo(16, true, true);
  EXPECT_EQ(control->ImageColors(), 16);
}

TEST(ImageControl, QuarterTurnMakesALandscapePagePortraitClockwise) {
  auto control = PageWithBar(300, 200, false, 0, 0, 30, 20);  // mark at top left
  // The angle is in hundredths of a degree, so 9000 is a quarter turn. In a page 200 high, dot x,y
  // moves to 199 - y,x: 0,0 goes to 199,0 and the mark's far corner 29,19 to 180,29.
  control->Rotate(9000, 0);
  EXPECT_EQ(control->ImageWidth(), 200);
  EXPECT_EQ(control->ImageHeight(), 300);
  EXPECT_TRUE(BlackAt(*control, 199, 0));  // now at top right
  EXPECT_TRUE(BlackAt(*control, 180, 29));
  EXPECT_FALSE(BlackAt(*control, 179, 0));
  EXPECT_FALSE(BlackAt(*control, 0, 0));
  EXPECT_EQ(control->Red(0), 255);  // palette goes along
  // The opposite turn brings back the size and the mark. Angles between quarter turns, such as
  // 4500, are refused.
  control->Rotate(-9000, 0);
  EXPECT_EQ(control->ImageWidth(), 300);
  EXPECT_TRUE(BlackAt(*control, 0, 0));
  EXPECT_EQ(ErrorNumberOf([&] { control->Rotate(4500, 0); }), kInvalidProcedureCall);
}

// Stands in for a printer and its context at once and notes each call as text, so that a test can
// compare the order of calls and their arguments in one step.
class RecordingPrinter : public ImagePrinter, public PrinterContext {
 public:
  void StartDoc(bool select_printer) override {
    events.push_back(select_printer ? "start+select" : "start");
  }
  // The context is the printer object itself, so the reference stays good as long as the printer
  // lives.
  PrinterContext& Context() override { return *this; }
  ClipBox GetClipBox() const override { return {0, 0, 4800, 6400}; }
  // Only the image's size and the target box are noted, not its dots.
  void PrintImage(const ImageSnapshot& image, const ClipBox& target) override {
    events.push_back("print " + std::to_string(image.Width()) + "x" +
                     std::to_string(image.Height()) + " at " + std::to_string(target.left) + "," +
                     std::to_string(target.top) + "," + std::to_string(target.right) + "," +
                     std::to_string(target.bottom));
  }
  void EndDoc() override { events.push_back("end"); }
  std::vector<std::string> events;
};

TEST(ImageControl, PrintsThroughTheAttachedPrinterOnly) {
  auto control = PageWithBar(170, 220, true, 0, 0, 10, 10);
  EXPECT_EQ(ErrorNumberOf([&] { control->PrintStart(true); }), kImageNoPrinter);
  // The test keeps its own share of the printer, so the events can still be read after the control
  // is done with it.
  auto printer = std::make_shared<RecordingPrinter>();
  control->SetPrinter(printer);
  control->PrintStart(true);
  EXPECT_EQ(control->PrnHdc().GetClipBox().right, 4800);
  // The target box must be set before PrintImage, which takes no arguments and prints into the box
  // held by the control.
  control->SetDstLeft(10), control->SetDstTop(20), control->SetDstRight(110),
      control->SetDstBottom(150);
  control->PrintImage();
  control->PrintEndDoc();
  // The list holds nothing from the first PrintStart, which failed before a printer was attached.
  EXPECT_EQ(printer->events,
            (std::vector<std::string>{"start+select", "print 170x220 at 10,20,110,150", "end"}));
}

}  // namespace
}  // namespace telquin

// Group 4 pages of every kind of content, checked by decoding them with
// libtiff: random dots, runs of every length in both colours, rows that
// repeat, widths that do and do not fill whole words.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>

#include "image_control.h"
#include "page_files.h"
#include "test_env.h"

namespace telquin {
namespace {

// Dots of a test page, 1 where black.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> black;
  void Set(int x, int y) { black[static_cast<size_t>(y) * width + x] = 1; }
  // An uncompressed 1-bit TIFF (1 is black), written by libtiff.
  void WriteTiff(const std::string& path) const {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<uint8_t> row((width + 7) / 8);
    for (int y = 0; y < height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < width; ++x)
        if (black[static_cast<size_t>(y) * width + x])
          row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
  }
};

Bitmap Blank(int width, int height) {
  return Bitmap{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 0)};
}

// Runs of random length in alternating colours; `mean` sets the length.
Bitmap RandomRuns(int width, int height, double mean, unsigned seed) {
  Bitmap bitmap = Blank(width, height);
  std::mt19937 random(seed);
  std::geometric_distribution<int> length(1.0 / mean);
  for (int y = 0; y < height; ++y) {
    // Some rows repeat the row above with small shifts (vertical modes),
    // some are new (horizontal and pass modes).
    if (y > 0 && random() % 3 == 0) {
      const int shift = static_cast<int>(random() % 7) - 3;
      for (int x = 0; x < width; ++x) {
        const int from = std::clamp(x - shift, 0, width - 1);
        bitmap.black[static_cast<size_t>(y) * width + x] =
            bitmap.black[static_cast<size_t>(y - 1) * width + from];
      }
      continue;
    }
    bool black = random() % 2;
    for (int x = 0; x < width;) {
      const int run = 1 + length(random);
      for (int i = 0; i < run && x < width; ++i, ++x)
        if (black)
          bitmap.Set(x, y);
      black = !black;
    }
  }
  return bitmap;
}

// Row n holds one black run of length n (then white), so every white and
// black run length from 0 to height - 1 is coded at least once.
Bitmap EveryRunLength(int width, int height) {
  Bitmap bitmap = Blank(width, height);
  for (int y = 0; y < height; ++y) {
    const int start = y % 2 ? (y * 37) % 101 : 0;
    for (int x = start; x < std::min(width, start + y); ++x)
      bitmap.Set(x, y);
  }
  return bitmap;
}

void ExpectRoundTrip(const Bitmap& bitmap, const std::string& name) {
  test::TempDir dir;
  const std::string raw = dir / (name + ".raw.tif");
  bitmap.WriteTiff(raw);
  auto control = CreateImageControl();
  control->SetPicture(raw);
  ASSERT_EQ(control->ImageWidth(), bitmap.width);
  control->SetCompression(kCompressionCcittG4);
  const std::string page_file = dir / (name + ".tif");
  control->SaveAs(page_file);
  // Once more inverted in palette order: a page whose index 0 is black.
  control->Invert();
  for (int i = 0; i < 2; ++i) {
    const int level = i == 0 ? 0 : 255;
    control->SetRed(i, level), control->SetGreen(i, level), control->SetBlue(i, level);
  }
  control->SetAppendImage(true);
  control->SaveAs(page_file);

  const auto pages = test::ReadTiffPages(page_file);
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& page : pages) {
    ASSERT_EQ(page.width, bitmap.width);
    ASSERT_EQ(page.height, bitmap.height);
    size_t first_difference = 0;
    while (first_difference < bitmap.black.size() &&
           page.black[first_difference] == bitmap.black[first_difference])
      ++first_difference;
    EXPECT_EQ(first_difference, bitmap.black.size())
        << name << ": first wrong dot at x " << first_difference % bitmap.width << ", y "
        << first_difference / bitmap.width;
  }
  const std::string info = test::RunCommand("tiffinfo -D " + page_file + " > /dev/null");
  EXPECT_EQ(info, "") << name;
}

TEST(G4Pages, RunsOfEveryLengthInBothColours) {
  ExpectRoundTrip(EveryRunLength(1728, 1729), "fax-width");
  ExpectRoundTrip(EveryRunLength(6000, 5300), "beyond-2560");
}

TEST(G4Pages, RandomDotsAtAwkwardWidths) {
  struct Case {
    int width;
    double mean;
  } cases[] = {{1, 2},    {7, 2},    {31, 3},    {32, 3},     {33, 5},
               {64, 1.5}, {1700, 4}, {1700, 40}, {1728, 300}, {4000, 900}};
  unsigned seed = 1;
  for (const Case& c : cases)
    ExpectRoundTrip(RandomRuns(c.width, 60, c.mean, seed++),
                    "random-" + std::to_string(c.width) + "-" + std::to_string(c.mean));
}

TEST(G4Pages, AllWhiteAllBlackAndEveryDotAChange) {
  ExpectRoundTrip(Blank(1700, 40), "white");
  Bitmap black = Blank(1700, 40);
  std::fill(black.black.begin(), black.black.end(), 1);
  ExpectRoundTrip(black, "black");
  // As many changes as dots in a row: the most the encoder has room for.
  for (int width : {1701, 1728}) {
    Bitmap checks = Blank(width, 8);
    for (size_t i = 0; i < checks.black.size(); ++i)
      checks.black[i] = (i % static_cast<size_t>(width) + i / static_cast<size_t>(width)) % 2;
    ExpectRoundTrip(checks, "checks-" + std::to_string(width));
  }
}

}  // namespace
}  // namespace telquin

/*
 * Draws test pages, stores them as TIFFs in several pixel layouts, and turns a TIFF back into the
 * same form of one byte per dot. Because ReadPages decodes to plain black and white whatever the
 * layout or compression, a page from PatternPage can be written, sent, read and handed to
 * DifferentDots, which counts the dots that changed. Failures to open, write or decode are thrown
 * as runtime_error.
 */
#include "tiff_fixture.h"

#include <tiffio.h>

#include <stdexcept>

namespace telquin::test {

Page PatternPage(int width, int height, int seed) {
  Page page{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 0)};
  // Coordinates are clipped to the page, so marks that run over an edge are cut instead of writing
  // outside dots. The end coordinates are exclusive.
  auto fill = [&](int x0, int y0, int x1, int y1) {
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
        page.dots[static_cast<size_t>(y) * width + x] = 1;
  };
  // A frame touching the edges, so padding or cropping shows.
  fill(0, 0, width, 3);
  fill(0, height - 3, width, height);
  fill(0, 0, 3, height);
  fill(width - 3, 0, width, height);
  // Rows of "text": short bars whose lengths depend on the seed.
  for (int row = 0; row < 40; ++row) {
    // Rows spread between 100 dots from the top and 100 from the bottom. At height 1100 the step
    // is 22.5, rounded down for each row: 100, 122, 145.
    int y = 100 + row * (height - 200) / 40;
    for (int word = 0; word < 12; ++word) {
      int x = 80 + word * (width - 160) / 12;
      // Lengths run from 20 to 109. Row 0, word 0 is 20 dots long for seed 0 and 49 for seed 1, so
      // text differs between pages as well as the mark. At width 1728 the words start about 130
      // apart and don't touch.
      int length = 20 + ((row * 7 + word * 13 + seed * 29) % 90);
      fill(x, y, x + length, y + 8 + (seed + word) % 4);
    }
  }
  // Page mark: seed boxes at the top right.
  for (int i = 0; i <= seed; ++i)
    fill(width - 120 - i * 40, 40, width - 90 - i * 40, 70);
  // The mark has one box more than the seed: one for seed 0, three for seed 2.
  return page;
}

void WritePages(const std::string& path, const std::vector<Page>& pages, double x_dpi, double y_dpi,
                PageKind kind) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr)
    throw std::runtime_error("cannot write " + path);
  for (size_t n = 0; n < pages.size(); ++n) {
    const Page& page = pages[n];
    // TIFFSetField is variadic, so nothing converts the arguments; each must already have the type
    // libtiff reads for that tag.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The whole page is one strip, so its rows have to be written in order from the top.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height));
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(n),
                 static_cast<uint16_t>(pages.size()));
    // Only x_dpi decides; with 0 there, y_dpi is ignored too.
    if (x_dpi > 0) {
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(x_dpi));
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(y_dpi));
    }
    std::vector<uint8_t> row;
    if (kind == PageKind::kGrey8) {
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      row.resize(static_cast<size_t>(page.width));
    } else {
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
      // Rounded up to whole bytes: 1728 dots take 216 bytes, 1729 take 217.
      row.resize(static_cast<size_t>((page.width + 7) / 8));
      if (kind == PageKind::kPalette1Bit) {
        // Index 0 black, as a Windows DIB has it: the bits are the inverse
        // of MINISWHITE's.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
        static uint16_t red[2] = {0, 65535}, green[2] = {0, 65535}, blue[2] = {0, 65535};
        TIFFSetField(tiff, TIFFTAG_COLORMAP, red, green, blue);
      } else if (kind == PageKind::kMinIsBlack1Bit) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      }
    }
    for (int y = 0; y < page.height; ++y) {
      // Bits are only ever added below, so the previous row must be wiped first.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < page.width; ++x) {
        bool black = page.At(x, y) != 0;
        if (kind == PageKind::kGrey8) {
          // Neither pure black nor pure white, so a reader has to apply a threshold; ReadPages
          // splits at 128.
          row[static_cast<size_t>(x)] = black ? 20 : 235;
        } else if ((kind == PageKind::kG4MinIsWhite) == black) {
          // A set bit means black for kG4MinIsWhite and white for the other two layouts. The
          // leftmost dot is the highest bit: x = 10 is bit 0x20 of byte 1.
          row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      }
      if (TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) != 1)
        throw std::runtime_error("cannot write a row of " + path);
    }
    // Closes this page and starts an empty one, which is why the loop sets every tag again.
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

std::vector<ReadPage> ReadPages(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr)
    throw std::runtime_error("cannot read " + path);
  std::vector<ReadPage> pages;
  // Opening has already loaded the first page, so the body runs before the first step to a next
  // one.
  do {
    ReadPage read;
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // An absent tag leaves the zero that ReadPage starts with, which is how a test can tell that
    // no resolution was stored.
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &read.x_dpi);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &read.y_dpi);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &read.bits);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &read.photometric);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &read.compression);
    uint16_t *r, *g, *b;
    // Only the tag's presence matters; the pointers belong to libtiff and are not used.
    read.has_palette = TIFFGetField(tiff, TIFFTAG_COLORMAP, &r, &g, &b) == 1;
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    // libtiff applies photometric, palette and compression here. Top-left orientation puts row 0
    // at the top, as Page has it.
    if (TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1)
      throw std::runtime_error("cannot decode a page of " + path);
    read.page.width = static_cast<int>(width);
    read.page.height = static_cast<int>(height);
    read.page.dots.resize(raster.size());
    for (size_t i = 0; i < raster.size(); ++i)
      read.page.dots[i] = TIFFGetR(raster[i]) < 128;
    pages.push_back(std::move(read));
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return pages;
}

long DifferentDots(const Page& page, const Page& fax, int left, int top) {
  long different = 0;
  for (int y = top; y < fax.height; ++y)
    for (int x = 0; x < fax.width; ++x) {
      // Maps a dot of the fax back to the page: with left = 10, column 5 becomes -5, which is
      // margin and must be white.
      int px = x - left, py = y - top;
      bool inside = px >= 0 && px < page.width && py >= 0 && py < page.height;
      uint8_t expected = inside ? page.At(px, py) : 0;
      if (expected != fax.At(x, y))
        ++different;
    }
  // The loop visits only rows the fax has, so a page cut short could otherwise count as equal. The
  // large penalty also covers extra rows.
  if (fax.height - top != page.height)
    different += 1000000;
  return different;
}

}  // namespace telquin::test

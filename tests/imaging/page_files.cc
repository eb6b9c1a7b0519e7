/*
 * Reduces saved TIFF pages and a control's image to the same form, one byte per dot in row order
 * with 1 for black, so that tests can compare them directly. Pages go through libtiff alone, which
 * keeps the check independent of the code that wrote them. Images are read row by row from the
 * control's handle and judged by brightness, so the palette order does not matter. Failures in
 * reading, writing or starting a command are thrown as exceptions.
 */
#include "page_files.h"

#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace telquin::test {

std::vector<TiffPage> ReadTiffPages(const std::string& path) {
  std::vector<TiffPage> pages;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr)
    throw std::runtime_error("libtiff cannot open " + path);
  // Opening the file for reading has already loaded the first directory, so the loop handles a
  // page before it asks for the next one.
  do {
    TiffPage page;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, compression = 0, photometric = 0, unit = RESUNIT_INCH;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &page.xres);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.yres);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    // TIFFGetField returns 1 only if the tag is present. The three tables belong to libtiff and
    // must not be freed here.
    page.has_colormap = TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 1;
    page.width = static_cast<int>(width);
    page.height = static_cast<int>(height);
    page.compression = compression;
    page.photometric = photometric;
    page.bits_per_sample = bits;
    // Only 1-bit pages are decoded below; for other depths the list keeps its full size but stays
    // 0.
    page.black.assign(static_cast<size_t>(width) * height, 0);
    if (bits == 1) {
      std::vector<uint8_t> line(TIFFScanlineSize(tiff));
      // Rows are read from the top down, since compressed data has to be decoded in sequence.
      for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, line.data(), y, 0) < 0)
          throw std::runtime_error("libtiff cannot read row " + std::to_string(y) + " of " + path);
        for (uint32_t x = 0; x < width; ++x) {
          // Eight dots share a byte, leftmost in the highest bit: dot 10 is in byte 1, shifted
          // right by 5.
          const int bit = (line[x / 8] >> (7 - x % 8)) & 1;
          bool is_black = photometric == PHOTOMETRIC_MINISWHITE ? bit == 1 : bit == 0;
          // A colour table overrides the photometric rule. Its entries have 16 bits, so 0x8000 is
          // the middle; red alone is enough for black and white.
          if (page.has_colormap)
            is_black = red[bit] < 0x8000;
          page.black[static_cast<size_t>(y) * width + x] = is_black;
        }
      }
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

namespace {
// The weights add up to 1000, so the brightness stays within 0..255. Grey 127 is dark and 128 is
// light; pure green gives 149 and is light, pure red gives 76 and is dark.
bool IsDark(uint32_t c) {
  return (((c >> 16) & 0xFF) * 299 + ((c >> 8) & 0xFF) * 587 + (c & 0xFF) * 114) / 1000 < 128;
}
}  // namespace

// The control must hold an image, because the handle of an empty one is null and is used here
// without a test.
std::vector<uint8_t> BlackDots(const ImageControl& control) {
  const ImageHandle image = control.hImage();
  std::vector<uint8_t> dots(static_cast<size_t>(image->Width()) * image->Height());
  std::vector<uint32_t> row(image->Width());
  for (int y = 0; y < image->Height(); ++y) {
    image->ReadRow(y, row.data());
    for (int x = 0; x < image->Width(); ++x)
      dots[static_cast<size_t>(y) * image->Width() + x] = IsDark(row[x]);
  }
  return dots;
}

bool BlackAt(const ImageControl& control, int x, int y) {
  const ImageHandle image = control.hImage();
  // A coordinate outside the image throws, so that a mistyped position cannot pass as a white dot
  // in an EXPECT_FALSE.
  if (x < 0 || y < 0 || x >= image->Width() || y >= image->Height())
    throw std::out_of_range("dot " + std::to_string(x) + "," + std::to_string(y) +
                            " is outside the image");
  std::vector<uint32_t> row(image->Width());
  image->ReadRow(y, row.data());
  return IsDark(row[x]);
}

void WriteFixture(const std::string& path, int format, int width, int height, int depth,
                  int resolution) {
  PIX* pix = pixCreate(width, height, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A dark frame and a dark square in the upper left quarter; the rest
      // light (depth 1: 1 is black).
      const bool dark = x < 2 || y < 2 || x >= width - 2 || y >= height - 2 ||
                        (x >= width / 8 && x < width / 4 && y >= height / 8 && y < height / 4);
      if (depth == 1) {
        pixSetPixel(pix, x, y, dark ? 1 : 0);
      } else if (depth == 8) {
        pixSetPixel(pix, x, y, dark ? 20 : 230);
      } else {
        l_uint32 value;
        composeRGBPixel(dark ? 10 : 240, dark ? 30 : 250, dark ? 90 : 200, &value);
        pixSetPixel(pix, x, y, value);
      }
    }
  }
  pixSetResolution(pix, resolution, resolution);
  const int result = pixWrite(path.c_str(), pix, format);
  pixDestroy(&pix);
  // The result is checked only after pixDestroy, so the image is freed on failure too.
  if (result != 0)
    throw std::runtime_error("cannot write fixture " + path);
}

std::string RunCommand(const std::string& command) {
  // Error output is joined to the normal output, so messages are part of the returned text. The
  // exit status is not passed on; callers judge by the text.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe)
    throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
    out.append(buffer, got);
  return out;
}

}  // namespace telquin::test

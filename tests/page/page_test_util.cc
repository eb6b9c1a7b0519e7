/*
 * Gives page tests their input files and a way to judge the results through the image libraries.
 * WriteForm makes a form with Leptonica, and ReadPages decodes a saved page file with libtiff into
 * one byte per dot, 1 for black. The ink searches work on those bytes, so their answer does not
 * depend on how the file stores black. Files that cannot be read or written end the test with a
 * std::runtime_error.
 */
#include "page_test_util.h"

#include <leptonica/allheaders.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace telquin::test {

Page::Box Page::Ink(int x0, int y0, int x1, int y1) const {
  // A negative bound stands for the last column or row, as both ends are inclusive.
  if (x1 < 0)
    x1 = width - 1;
  if (y1 < 0)
    y1 = height - 1;
  // The box starts inside out, so the first black dot sets all four sides, and right stays -1 if
  // there is none.
  Box box{width, height, -1, -1};
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (Black(x, y)) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
  if (box.right < 0)
    return Box{};
  return box;
}

// x1 is inclusive and has no default here. It must stay below width, as Black does not check it
// and would read on into the next row.
int Page::FirstInkRow(int y0, int x0, int x1) const {
  for (int y = y0; y < height; ++y)
    for (int x = x0; x <= x1; ++x)
      if (Black(x, y))
        return y;
  return -1;
}

std::vector<Page> ReadPages(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr)
    throw std::runtime_error("libtiff cannot open " + path);
  std::vector<Page> pages;
  // TIFFOpen has already loaded the first directory, so a page is read before TIFFReadDirectory
  // moves on.
  do {
    Page page;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, compression = 0, photometric = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &page.xres);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.yres);
    // The unpacking below takes eight dots from each byte, which holds for one bit per dot.
    if (bits != 1)
      throw std::runtime_error(path + " holds a page of " + std::to_string(bits) + " bits");
    page.width = static_cast<int>(width);
    page.height = static_cast<int>(height);
    page.compression = compression;
    page.black.assign(static_cast<size_t>(width) * height, 0);
    std::vector<uint8_t> line(TIFFScanlineSize(tiff));
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, line.data(), y, 0) < 0)
        throw std::runtime_error("libtiff cannot read row " + std::to_string(y) + " of " + path);
      for (uint32_t x = 0; x < width; ++x) {
        // The leftmost dot is the highest bit: x = 10 is bit 5 of byte 1.
        const int bit = (line[x / 8] >> (7 - x % 8)) & 1;
        page.black[static_cast<size_t>(y) * width + x] =
            photometric == PHOTOMETRIC_MINISWHITE ? bit : !bit;
      }
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

void WriteForm(const std::string& path, int width, int height, int resolution, int depth,
               bool marks) {
  PIX* pix = pixCreate(width, height, depth);
  if (depth == 8) {
    // In this palette 0 is black and 255 is white. A new image is all zeros, so it has to be
    // filled with white first; at depth 1 zero already means white.
    pixSetColormap(pix, pixcmapCreateLinear(8, 256));
    pixSetAllArbitrary(pix, 255);  // white
  }
  const l_uint32 dark = depth == 1 ? 1 : 0;
  auto fill = [&](int x, int y, int w, int h) {
    for (int row = y; row < y + h; ++row)
      for (int col = x; col < x + w; ++col)
        pixSetPixel(pix, col, row, dark);
  };
  if (marks) {
    fill(0, 0, width, 4);
    fill(0, height - 4, width, 4);
    fill(0, 0, 4, height);
    fill(width - 4, 0, 4, height);
    fill(width / 10, height / 10, width / 10, height / 10);
  }
  pixSetResolution(pix, resolution, resolution);
  // The result is kept until the image is freed, so a failed write does not leak it.
  const int result = pixWrite(path.c_str(), pix, depth == 1 ? IFF_TIFF_G4 : IFF_TIFF);
  pixDestroy(&pix);
  if (result != 0)
    throw std::runtime_error("cannot write the form " + path);
}

std::vector<std::string> RecordingReporter::Texts() const {
  std::vector<std::string> texts;
  for (const Entry& entry : entries)
    texts.push_back(entry.text);
  return texts;
}

bool RecordingReporter::Has(const std::string& prefix) const {
  for (const Entry& entry : entries)
    if (entry.text.rfind(prefix, 0) == 0)
      return true;
  return false;
}

int Run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    throw std::runtime_error("cannot run " + command);
  std::string text;
  char buffer[4096];
  size_t got;
  // Reads to the end before pclose, so that the command cannot stall on a full pipe.
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, got);
  const int status = pclose(pipe);
  if (output)
    *output = text;
  // A command ended by a signal gives -1, which no exit status can be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace telquin::test

#pragma once
// Test helpers: TIFF pages read back with libtiff, fixtures written with
// Leptonica, and a look at a control's image as black and white.

#include <cstdint>
#include <string>
#include <vector>

#include "image_control.h"

namespace telquin::test {

struct TiffPage {
  int width = 0;
  int height = 0;
  float xres = 0;
  float yres = 0;
  int compression = 0;
  int photometric = 0;
  int bits_per_sample = 0;
  bool has_colormap = false;
  std::vector<uint8_t> black;  // one per dot, 1 = shows black
  bool Black(int x, int y) const { return black[static_cast<size_t>(y) * width + x] != 0; }
};

// Every page of a TIFF file, decoded by libtiff itself.
std::vector<TiffPage> ReadTiffPages(const std::string& path);

// The control's image as it looks: 1 where a dot is darker than mid-grey.
std::vector<uint8_t> BlackDots(const ImageControl& control);
bool BlackAt(const ImageControl& control, int x, int y);

// Writes a Leptonica image in one of its formats (IFF_PNG, ...); depth 1
// with black dots where `black` says, or 8 (grey) / 32 (RGB) test patterns.
void WriteFixture(const std::string& path, int format, int width, int height, int depth,
                  int resolution);

// Output of a command (stdout and stderr).
std::string RunCommand(const std::string& command);

}  // namespace telquin::test

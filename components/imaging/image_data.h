#pragma once
// One image as the control holds it: dot values in a Leptonica PIX without a
// colormap, and the palette beside it (the DIB model of image_control.h).
// Leptonica's own functions read a 1-bit PIX as "1 is black"; every place
// that hands our dots to Leptonica says which index is ink.

#include <leptonica/allheaders.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_control.h"

namespace telquin::imaging {

struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

struct PaletteEntry {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const PaletteEntry&) const = default;
};

// Largest side and largest dot buffer an image may have.
inline constexpr int kMaxSide = 32767;
inline constexpr int64_t kMaxImageBytes = int64_t{512} << 20;

// Brightness 0-255 of a colour (ITU-R BT.601 weights).
inline int Brightness(int red, int green, int blue) {
  return (red * 299 + green * 587 + blue * 114 + 500) / 1000;
}
inline int Brightness(const PaletteEntry& c) {
  return Brightness(c.red, c.green, c.blue);
}

// Wraps a new PIX; raises "Out of memory" naming the size when Leptonica
// returns none.
PixPtr Adopt(PIX* pix, const char* what);
PixPtr NewPix(int width, int height, int depth, const char* what);
// Checks a size against the limits (error 5 for a bad side, 7 for a size
// that would not fit in memory).
void CheckSize(int64_t width, int64_t height, int depth, const char* what);

class ImageData final : public ImageSnapshot {
 public:
  // `palette` has 2^depth entries for depths up to 8, none for 32.
  ImageData(PixPtr pix, std::vector<PaletteEntry> palette);

  int Width() const override { return pixGetWidth(pix_.get()); }
  int Height() const override { return pixGetHeight(pix_.get()); }
  int BitDepth() const override { return pixGetDepth(pix_.get()); }
  int XRes() const override { return pixGetXRes(pix_.get()); }
  int YRes() const override { return pixGetYRes(pix_.get()); }
  void ReadRow(int y, uint32_t* out) const override;

  PIX* pix() const { return pix_.get(); }
  std::vector<PaletteEntry>& palette() { return palette_; }
  const std::vector<PaletteEntry>& palette() const { return palette_; }
  bool HasPalette() const { return !palette_.empty(); }

  std::shared_ptr<ImageData> Clone() const;
  // Replaces the dots (and palette) after an operation made a new PIX.
  void Reset(PixPtr pix, std::vector<PaletteEntry> palette);

  // Colour of one dot value.
  PaletteEntry ColorOf(uint32_t value) const;
  // The dot value that shows `color` best: the nearest palette entry, or
  // the colour itself for RGB images.
  uint32_t ValueFor(ColorRef color) const;

 private:
  PixPtr pix_;
  std::vector<PaletteEntry> palette_;
};

// One dot of a Leptonica row at depth 1, 2, 4, 8 or 32. Inline: the dot
// loops of Merge and the converters call them millions of times a page.
inline uint32_t GetValue(const l_uint32* line, int x, int depth) {
  switch (depth) {
    case 1:
      return GET_DATA_BIT(line, x);
    case 2:
      return GET_DATA_DIBIT(line, x);
    case 4:
      return GET_DATA_QBIT(line, x);
    case 8:
      return GET_DATA_BYTE(line, x);
    default:
      return line[x];
  }
}

inline void SetValue(l_uint32* line, int x, int depth, uint32_t value) {
  switch (depth) {
    case 1:
      if (value)
        SET_DATA_BIT(line, x);
      else
        CLEAR_DATA_BIT(line, x);
      break;
    case 2:
      SET_DATA_DIBIT(line, x, value);
      break;
    case 4:
      SET_DATA_QBIT(line, x, value);
      break;
    case 8:
      SET_DATA_BYTE(line, x, value);
      break;
    default:
      line[x] = value;
  }
}

// Palettes of new images.
std::vector<PaletteEntry> GreyRamp(int depth);
std::vector<PaletteEntry> BlackWhite();  // 0 black, 1 white
std::vector<PaletteEntry> WhiteBlack();  // 0 white, 1 black
std::vector<PaletteEntry> WindowsColors16();

// Takes a PIX as Leptonica made it (any depth, colormap or not) into the
// DIB model: 16-bit to 8, alpha flattened onto white, colormap to palette.
std::shared_ptr<ImageData> FromLeptonica(PixPtr pix);

// 1-bit PIX with 1 wherever a dot's brightness is below `threshold`.
PixPtr DarkMask(const ImageData& image, int threshold);
// 8-bit grey PIX of the image as it looks.
PixPtr ToGrey(const ImageData& image);
// 32-bit RGB PIX of the image as it looks.
PixPtr ToRgb(const ImageData& image);
// A copy with the palette attached as a Leptonica colormap (depth <= 8).
PixPtr WithColormap(const ImageData& image);

// Builds our own image from any snapshot (another component's handle).
std::shared_ptr<ImageData> FromSnapshot(const ImageSnapshot& snapshot);

}  // namespace telquin::imaging

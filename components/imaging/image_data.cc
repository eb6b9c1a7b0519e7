/*
 * Holds an image as Leptonica dots with a separate palette, and converts between that form and the
 * ones that drawing, scaling and file code need. Pictures come in through FromLeptonica or
 * FromSnapshot, which bring them to 1, 2, 4 or 8 bits with a palette, or 32 bits without one. The
 * palette stays outside the PIX, so WithColormap must attach it to a copy before a Leptonica call
 * that looks at colours. Results of Leptonica calls pass through Adopt, and new bitmaps through
 * NewPix, so failures surface as AppError and not as null pointers.
 */
#include "image_data.h"

#include <algorithm>
#include <climits>

namespace telquin::imaging {

namespace {

std::string SizeText(int64_t width, int64_t height, int depth) {
  return std::to_string(width) + " x " + std::to_string(height) + " dots of " +
         std::to_string(depth) + " bits";
}

}  // namespace

// Takes over a PIX the caller owns. Leptonica reports failure by returning null, which becomes an
// error here, so code after an Adopt need not test for it.
PixPtr Adopt(PIX* pix, const char* what) {
  if (pix == nullptr)
    throw AppError(kImageOperationFailed, std::string(what) + " failed in the image library");
  return PixPtr(pix);
}

void CheckSize(int64_t width, int64_t height, int depth, const char* what) {
  // The sides are limited first, in 64 bits, which keeps the product below from overflowing.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
    throw AppError(kInvalidProcedureCall, std::string("Invalid procedure call or argument: ") +
                                              what + " of " + SizeText(width, height, depth) +
                                              " (each side must be 1 to " +
                                              std::to_string(kMaxSide) + ")");
  // Rows are padded to whole 32-bit words. A 1-bit row of 33 dots takes (33 + 31) / 32 = 2 words,
  // 8 bytes.
  const int64_t bytes = (width * depth + 31) / 32 * 4 * height;
  if (bytes > kMaxImageBytes)
    throw AppError(7, std::string("Out of memory: ") + what + " of " +
                          SizeText(width, height, depth) + " is larger than " +
                          std::to_string(kMaxImageBytes >> 20) + " MB");
}

// The dots start at 0, as pixCreate clears them. DarkMask relies on that.
PixPtr NewPix(int width, int height, int depth, const char* what) {
  CheckSize(width, height, depth, what);
  PIX* pix = pixCreate(width, height, depth);
  if (pix == nullptr)
    throw AppError(7,
                   std::string("Out of memory: ") + what + " of " + SizeText(width, height, depth));
  return PixPtr(pix);
}

ImageData::ImageData(PixPtr pix, std::vector<PaletteEntry> palette)
    : pix_(std::move(pix)), palette_(std::move(palette)) {}

// Changes this object in place, so everyone who shares it sees the new picture. Where that is not
// wanted, make a new ImageData.
void ImageData::Reset(PixPtr pix, std::vector<PaletteEntry> palette) {
  pix_ = std::move(pix);
  palette_ = std::move(palette);
}

std::shared_ptr<ImageData> ImageData::Clone() const {
  // pixCopy duplicates the dots. A pixClone would only add a reference, and writes would then show
  // in both images.
  return std::make_shared<ImageData>(Adopt(pixCopy(nullptr, pix_.get()), "copying the image"),
                                     palette_);
}

PaletteEntry ImageData::ColorOf(uint32_t value) const {
  if (HasPalette())
    return value < palette_.size() ? palette_[value] : PaletteEntry{};
  l_int32 r, g, b;
  extractRGBValues(value, &r, &g, &b);
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

uint32_t ImageData::ValueFor(ColorRef color) const {
  // A ColorRef has red in its lowest byte, while a Leptonica dot has red in its highest, so the
  // parts are taken out and put together again.
  const int r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
  if (!HasPalette()) {
    l_uint32 value;
    composeRGBPixel(r, g, b, &value);
    return value;
  }
  // Nearest entry by squared distance; on a tie the lower index wins. With black and white, grey
  // 127 goes to black (127 against 128 away) and grey 128 to white. Grey 200 in the 16 Windows
  // colours goes to entry 7, the 192 grey.
  uint32_t best = 0;
  int best_distance = INT_MAX;
  for (uint32_t i = 0; i < palette_.size(); ++i) {
    const int dr = palette_[i].red - r, dg = palette_[i].green - g, db = palette_[i].blue - b;
    const int distance = dr * dr + dg * dg + db * db;
    if (distance < best_distance)
      best = i, best_distance = distance;
  }
  return best;
}

// `out` must have room for Width() values. They come out as 0xFFRRGGBB. For a row outside the
// image, `out` is left as it was.
void ImageData::ReadRow(int y, uint32_t* out) const {
  const int width = Width(), depth = BitDepth();
  if (y < 0 || y >= Height())
    return;
  const l_uint32* line = pixGetData(pix_.get()) + y * pixGetWpl(pix_.get());
  // Leptonica keeps red in the top byte and the unused one at the bottom, so shifting by 8 gives
  // the order wanted: 0x11223300 becomes 0xFF112233.
  if (depth == 32) {
    for (int x = 0; x < width; ++x)
      out[x] = 0xFF000000u | (line[x] >> 8);
    return;
  }
  // The palette is converted once for the row, then each dot is a lookup. With 256 places any
  // value of up to 8 bits stays inside the table, even when the palette is shorter.
  std::array<uint32_t, 256> colors{};
  for (size_t i = 0; i < palette_.size(); ++i)
    colors[i] = 0xFF000000u | (uint32_t{palette_[i].red} << 16) |
                (uint32_t{palette_[i].green} << 8) | palette_[i].blue;
  for (int x = 0; x < width; ++x)
    out[x] = colors[GetValue(line, x, depth)];
}

std::vector<PaletteEntry> GreyRamp(int depth) {
  const int count = 1 << depth;
  std::vector<PaletteEntry> ramp(count);
  for (int i = 0; i < count; ++i) {
    // Spreads the levels evenly with both ends exact: 2 bits give 0, 85, 170 and 255, and 4 bits
    // go in steps of 17. The depth must be at least 1, or the division is by zero.
    const auto level = static_cast<uint8_t>(i * 255 / (count - 1));
    ramp[i] = {level, level, level};
  }
  return ramp;
}

std::vector<PaletteEntry> BlackWhite() {
  return {{0, 0, 0}, {255, 255, 255}};
}
// The order is what matters: a 1 is black here, as in Leptonica's own 1-bit images, and white in
// BlackWhite.
std::vector<PaletteEntry> WhiteBlack() {
  return {{255, 255, 255}, {0, 0, 0}};
}

std::vector<PaletteEntry> WindowsColors16() {
  return {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
          {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
          {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
          {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
}

// Takes the PIX over and may change or replace it. The resolution is not set here, so callers that
// must keep it set it on the result.
std::shared_ptr<ImageData> FromLeptonica(PixPtr pix) {
  // Keeps the upper byte of each 16-bit dot. The depth is read after this step, so such an image
  // goes on as an 8-bit one.
  if (pixGetDepth(pix.get()) == 16)
    pix = Adopt(pixConvert16To8(pix.get(), L_MS_BYTE), "converting 16-bit dots");
  int depth = pixGetDepth(pix.get());
  if (depth == 24) {
    pix = Adopt(pixConvertTo32(pix.get()), "converting 24-bit dots");
    depth = 32;
  }
  if (depth == 32) {
    // A fourth sample is transparency. It is blended over white, so clear parts come out as paper,
    // and the image then counts as plain three-sample colour.
    if (pixGetSpp(pix.get()) == 4)
      pix = Adopt(pixAlphaBlendUniform(pix.get(), 0xFFFFFF00), "flattening transparency");
    pixSetSpp(pix.get(), 3);
    return std::make_shared<ImageData>(std::move(pix), std::vector<PaletteEntry>{});
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
    throw AppError(kImageUnreadable,
                   "images of " + std::to_string(depth) + " bits per dot are not supported");
  std::vector<PaletteEntry> palette;
  if (PIXCMAP* cmap = pixGetColormap(pix.get())) {
    // Filled up to every value the depth can hold, so a dot beyond the colour map still finds an
    // entry. A 4-bit image with 10 colours gets 16 entries, the last 6 with default values.
    palette.assign(size_t{1} << depth, PaletteEntry{});
    const int count = std::min<int>(pixcmapGetCount(cmap), static_cast<int>(palette.size()));
    for (int i = 0; i < count; ++i) {
      l_int32 r, g, b;
      pixcmapGetColor(cmap, i, &r, &g, &b);
      palette[i] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
    }
    // The colours now live in the palette alone. A colour map left behind could disagree with it
    // after SetRed and the like.
    pixDestroyColormap(pix.get());
  } else {
    // Without a colour map Leptonica takes 1 as black in 1-bit images, but 0 as black in deeper
    // ones.
    palette = depth == 1 ? WhiteBlack() : GreyRamp(depth);
  }
  return std::make_shared<ImageData>(std::move(pix), std::move(palette));
}

// Works on a copy, so the image itself stays without a colour map. Meant for images with a
// palette, since a colour map goes up to 8 bits a dot.
PixPtr WithColormap(const ImageData& image) {
  PixPtr copy = Adopt(pixCopy(nullptr, image.pix()), "copying the image");
  PIXCMAP* cmap = pixcmapCreate(image.BitDepth());
  for (const PaletteEntry& c : image.palette())
    pixcmapAddColor(cmap, c.red, c.green, c.blue);
  // The copy owns the colour map from here on, so it must not be destroyed separately.
  pixSetColormap(copy.get(), cmap);
  return copy;
}

PixPtr ToGrey(const ImageData& image) {
  const int width = image.Width(), height = image.Height(), depth = image.BitDepth();
  if (depth == 1) {
    // With one bit there are just two levels, so Leptonica can put them in directly without a loop
    // over the dots.
    PixPtr grey = Adopt(pixConvert1To8(nullptr, image.pix(), Brightness(image.palette()[0]),
                                       Brightness(image.palette()[1])),
                        "a grey copy");
    pixCopyResolution(grey.get(), image.pix());
    return grey;
  }
  PixPtr grey = NewPix(width, height, 8, "a grey copy");
  pixCopyResolution(grey.get(), image.pix());
  // Brightness is worked out once for each palette entry. Only 32-bit dots have to be calculated
  // one by one.
  std::array<uint8_t, 256> level{};
  for (size_t i = 0; i < image.palette().size(); ++i)
    level[i] = static_cast<uint8_t>(Brightness(image.palette()[i]));
  const int wpls = pixGetWpl(image.pix()), wpld = pixGetWpl(grey.get());
  const l_uint32* src = pixGetData(image.pix());
  l_uint32* dst = pixGetData(grey.get());
  for (int y = 0; y < height; ++y, src += wpls, dst += wpld) {
    for (int x = 0; x < width; ++x) {
      const uint32_t value = GetValue(src, x, depth);
      int grey_level;
      if (depth == 32) {
        l_int32 r, g, b;
        extractRGBValues(value, &r, &g, &b);
        grey_level = Brightness(r, g, b);
      } else {
        grey_level = level[value];
      }
      SET_DATA_BYTE(dst, x, grey_level);
    }
  }
  return grey;
}

// Returns dots of its own in both cases, so the caller may change them without touching the image.
PixPtr ToRgb(const ImageData& image) {
  if (!image.HasPalette())
    return Adopt(pixCopy(nullptr, image.pix()), "copying the image");
  PixPtr with_cmap = WithColormap(image);
  return Adopt(pixRemoveColormap(with_cmap.get(), REMOVE_CMAP_TO_FULL_COLOR), "converting to RGB");
}

// The result has 1 where the image is darker than the threshold, whatever its palette says about 0
// and 1. At 128, brightness 127 gives 1 and 128 gives 0.
PixPtr DarkMask(const ImageData& image, int threshold) {
  if (image.BitDepth() == 1) {
    const bool dark0 = Brightness(image.palette()[0]) < threshold;
    const bool dark1 = Brightness(image.palette()[1]) < threshold;
    PixPtr mask;
    // Both colours fall on the same side, so the mask is uniform: all 0 as created, or all 1 when
    // both are dark. Otherwise the image's own bits are the mask, inverted if 0 is the dark one.
    if (dark0 == dark1) {
      mask = NewPix(image.Width(), image.Height(), 1, "a two-colour copy");
      if (dark0)
        pixSetAll(mask.get());
    } else if (dark1) {
      mask = Adopt(pixCopy(nullptr, image.pix()), "copying the image");
    } else {
      mask = Adopt(pixInvert(nullptr, image.pix()), "inverting the image");
    }
    pixCopyResolution(mask.get(), image.pix());
    return mask;
  }
  PixPtr grey = ToGrey(image);
  // Leptonica also sets a 1 for levels below the threshold, so this agrees with the 1-bit case
  // above.
  PixPtr mask = Adopt(pixThresholdToBinary(grey.get(), threshold), "reducing to two colours");
  pixCopyResolution(mask.get(), image.pix());
  return mask;
}

// Uses only what every snapshot offers, so any kind of image can be taken in. The palette is lost
// on the way: the copy has 32 bits a dot even if the source had fewer.
std::shared_ptr<ImageData> FromSnapshot(const ImageSnapshot& snapshot) {
  const int width = snapshot.Width(), height = snapshot.Height();
  PixPtr pix = NewPix(width, height, 32, "a copy of the image");
  pixSetResolution(pix.get(), snapshot.XRes(), snapshot.YRes());
  std::vector<uint32_t> row(width);
  for (int y = 0; y < height; ++y) {
    // Rows arrive with red in bits 16 to 23, as ImageData::ReadRow writes them. The top byte is
    // dropped.
    snapshot.ReadRow(y, row.data());
    l_uint32* line = pixGetData(pix.get()) + y * pixGetWpl(pix.get());
    for (int x = 0; x < width; ++x)
      composeRGBPixel((row[x] >> 16) & 0xFF, (row[x] >> 8) & 0xFF, row[x] & 0xFF, &line[x]);
  }
  return std::make_shared<ImageData>(std::move(pix), std::vector<PaletteEntry>{});
}

}  // namespace telquin::imaging

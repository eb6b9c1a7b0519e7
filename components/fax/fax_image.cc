#include "fax_image.h"

#include <errno.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include FT_FREETYPE_H
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app_error.h"
#include "fax_control.h"
#include "g4_codec.h"
#include "stop_request.h"

namespace telquin::fax {
namespace {

// Larger pages are not pages (and would need gigabytes to read).
constexpr uint32_t kMaxDots = 20000;

// Keeps just the first message, since later ones tend to be consequences of it. Messages over 511
// characters are cut. Returning 1 tells libtiff the error is handled, so its global handler does
// not run as well.
int CaptureTiffError(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* text = static_cast<std::string*>(user_data);
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  if (text->empty())
    *text = std::string(module != nullptr ? module : "") + ": " + buffer;
  return 1;
}

int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Opens a TIFF for reading with its errors collected into `error`.
TIFF* OpenTiff(const std::string& path, const char* mode, std::string& error) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // The TIFF handle keeps the address of `error` for later calls too, so the string must outlive
  // the handle and stay where it is.
  TIFFOpenOptionsSetErrorHandlerExtR(options, CaptureTiffError, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreTiffWarning, nullptr);
  TIFF* tiff = TIFFOpenExt(path.c_str(), mode, options);
  // libtiff copies the handlers while opening, so the options can go even though the TIFF stays
  // open.
  TIFFOpenOptionsFree(options);
  return tiff;
}

// Sorts out the common reasons for a failed open first, because libtiff's own message would not
// tell a missing file from a forbidden one. stat comes first so that a missing path and a
// directory get their own error numbers before the permission test.
void CheckReadable(const std::string& path, const char* what) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw AppError(kFileNotFound, std::string("File not found: ") + what + " " + path);
    throw AppError(kPathFileAccessError,
                   std::string("cannot open ") + what + " " + path + ": " + strerror(errno));
  }
  if (!S_ISREG(info.st_mode))
    throw AppError(kPathFileAccessError, std::string(what) + " " + path + " is not a file");
  if (access(path.c_str(), R_OK) != 0)
    throw AppError(kPermissionDenied,
                   std::string("Permission denied: cannot read ") + what + " " + path);
}

// Returns 0 for "unknown", which FaxSizeOf replaces with a default.
double ResolutionDpi(TIFF* tiff, ttag_t tag) {
  float value = 0;
  uint16_t unit = RESUNIT_INCH;
  // Written as !(value > 0) rather than value <= 0 so that NaN is refused as well.
  if (TIFFGetField(tiff, tag, &value) != 1 || !(value > 0))
    return 0;
  // A missing unit tag yields libtiff's default, inches. A file in centimetres is converted: 77
  // dots per cm becomes 195.58 dpi.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (unit == RESUNIT_CENTIMETER)
    return value * 2.54;
  if (unit == RESUNIT_NONE)
    return 0;
  return value;
}

// Resolution classes of T.4 that a page may already have, with the value
// the fax file records for them.
bool FaxNative(double dpi, double low, double high) {
  return dpi >= low && dpi <= high;
}

// Returns the exact value to record when the page is close enough to a fax class to keep its rows
// as they are, else 0. So 200 dpi gives 196 and 100 gives 98, while 300 gives 0 and the page has
// to be resampled.
double FaxYResolution(double dpi) {
  if (FaxNative(dpi, 95, 105))
    return 98;
  if (FaxNative(dpi, 190, 210))
    return 196;
  if (FaxNative(dpi, 380, 410))
    return 391;
  return 0;
}

// Box filter: each output dot looks at the rectangle of source dots it covers. With a box of three
// dots one black dot is enough (1 * 3 >= 3), but in a 2 x 2 box it takes two, as 1 * 3 < 4. The
// resolution of the result is not set here; NormalizePage records it.
Bitmap Resample(const Bitmap& page, int out_width, int out_height) {
  Bitmap out;
  out.width = out_width;
  out.height = out_height;
  out.dots.assign(static_cast<size_t>(out_width) * out_height, 0);
  double sx = static_cast<double>(page.width) / out_width;
  double sy = static_cast<double>(page.height) / out_height;
  for (int oy = 0; oy < out_height; ++oy) {
    int y0 = static_cast<int>(oy * sy);
    // When enlarging, neighbouring output rows can fall in the same source row, and the end would
    // equal the start. The max keeps the box at least one dot high, so the area below is not zero.
    // The columns work the same way.
    int y1 = std::max(y0 + 1, std::min(page.height, static_cast<int>((oy + 1) * sy)));
    for (int ox = 0; ox < out_width; ++ox) {
      int x0 = static_cast<int>(ox * sx);
      int x1 = std::max(x0 + 1, std::min(page.width, static_cast<int>((ox + 1) * sx)));
      int black = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          black += page.At(x, y);
      // A third of the box is enough: thin strokes must survive shrinking.
      int area = (x1 - x0) * (y1 - y0);
      out.dots[static_cast<size_t>(oy) * out_width + ox] = black * 3 >= area ? 1 : 0;
    }
  }
  return out;
}

// Gives the file name of the best match, or an empty string when there is none. The two
// substitution calls must come before the match, as fontconfig expects a completed pattern.
std::string LookUpBannerFont() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace:style=Bold"));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  std::string file;
  FcChar8* path = nullptr;
  // `path` points into `match`, so it is copied into `file` before the pattern is destroyed.
  if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
    file = reinterpret_cast<const char*>(path);
  if (match != nullptr)
    FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return file;
}

// Looked up once per process: fontconfig's set-up is slow.
std::string FindBannerFont() {
  static std::mutex mutex;
  static std::string cached;
  // Held during the lookup too, so threads arriving together wait for one search instead of each
  // starting their own. A failed search leaves the cache empty and is tried again on the next
  // call.
  std::lock_guard<std::mutex> lock(mutex);
  if (cached.empty())
    cached = LookUpBannerFont();
  if (cached.empty())
    throw AppError(kFaxFileError, "no font found for the fax banner (fontconfig \"monospace\")");
  return cached;
}

// Draws a line of text with FreeType, 1-bit, into a strip.
class TextPainter {
 public:
  explicit TextPainter(int pixel_height) {
    std::string font = FindBannerFont();
    // The face is opened only if the library came up. A throwing constructor gets no destructor
    // call, so the library has to be released by hand here.
    if (FT_Init_FreeType(&library_) != 0 || FT_New_Face(library_, font.c_str(), 0, &face_) != 0) {
      if (library_ != nullptr)
        FT_Done_FreeType(library_);
      throw AppError(kFaxFileError, "cannot load the banner font " + font);
    }
    // A width of 0 means "same as the height" to FreeType.
    FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixel_height));
  }
  ~TextPainter() {
    // The face belongs to the library, so it has to go first; FT_Done_FreeType would destroy it
    // along with itself.
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  // Adds up the advances, which FreeType gives in 64ths of a pixel, hence the shift by 6. A
  // character that fails to load counts as nothing, matching Draw, which skips it without moving
  // on.
  int Width(const std::string& text) {
    int width = 0;
    for (unsigned char c : text) {
      if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) == 0)
        width += static_cast<int>(face_->glyph->advance.x >> 6);
    }
    return width;
  }
  int Ascender() const { return static_cast<int>(face_->size->metrics.ascender >> 6); }

  // Sets black dots only and clears none, so text lands on top of what the strip holds. `x` is the
  // pen position and `baseline` a row of the strip; parts of a glyph outside the strip are
  // clipped. The glyph slot is reused by the next load, so each glyph is copied before the loop
  // moves on.
  void Draw(Bitmap& strip, const std::string& text, int x, int baseline) {
    for (unsigned char c : text) {
      if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0)
        continue;
      FT_GlyphSlot glyph = face_->glyph;
      const FT_Bitmap& bits = glyph->bitmap;
      for (unsigned row = 0; row < bits.rows; ++row) {
        // bitmap_top counts rows upwards from the baseline, whereas strip rows count downwards.
        int y = baseline - glyph->bitmap_top + static_cast<int>(row);
        if (y < 0 || y >= strip.height)
          continue;
        const unsigned char* line = bits.buffer + row * bits.pitch;
        for (unsigned col = 0; col < bits.width; ++col) {
          int px = x + glyph->bitmap_left + static_cast<int>(col);
          if (px < 0 || px >= strip.width)
            continue;
          // Monochrome glyph rows are packed with the leftmost dot in the top bit: column 10 is
          // byte 1, mask 0x20.
          if (line[col / 8] & (0x80 >> (col % 8)))
            strip.dots[static_cast<size_t>(y) * strip.width + px] = 1;
        }
      }
      x += static_cast<int>(glyph->advance.x >> 6);
    }
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

// What a page becomes on the fax line: its size in dots and the vertical
// resolution the fax file records.
struct FaxSize {
  int width = 0;
  int height = 0;
  double y_dpi = 0;
};

// Works out the size without touching any dots, so FaxPage can tell cheaply whether a page needs
// scaling. A 2550 x 3300 page at 300 dpi scales by 0.68 to 1734 dots, 6 too many for the line, so
// both directions shrink by 1728/1734 and the result is 1728 x 2149 at 196 dpi.
FaxSize FaxSizeOf(int width, int height, double page_x_dpi, double page_y_dpi) {
  // Pages without a usable resolution are taken as 200 dpi, the resolution
  // of every page the system draws.
  double x_dpi = page_x_dpi > 0 ? page_x_dpi : 200;
  // With only one resolution tag present, the dots are taken as square.
  double y_dpi = page_y_dpi > 0 ? page_y_dpi : x_dpi;
  // Pages near 200 dpi across are not stretched to 204: a 1700-dot page stays 1700 dots and gets
  // white margins. FaxPage's fast routes depend on this exact 1.0.
  double sx = FaxNative(x_dpi, 190, 210) ? 1.0 : 204.0 / x_dpi;
  double fax_y = FaxYResolution(y_dpi);
  double sy = fax_y > 0 ? 1.0 : 196.0 / y_dpi;
  // Pages outside the fax classes were scaled to 196 rows an inch just above, so that is what gets
  // recorded.
  if (fax_y == 0)
    fax_y = 196;
  // Too wide for the line: shrink both ways, keeping the page's shape.
  double fit = std::min(1.0, kFaxWidth / (width * sx));
  sx *= fit;
  sy *= fit;
  int out_width = std::clamp(static_cast<int>(std::lround(width * sx)), 1, kFaxWidth);
  // Stays a double until the limit has been checked, because converting a value too big for int is
  // undefined. The error text caps it at 1e15 for the same reason.
  double rows = std::max(1.0, std::round(height * sy));
  // A page whose resolution tag is absurd (0.01 dpi) would become miles long.
  if (rows > kMaxDots)
    throw AppError(kFaxFileError, "the page would be " +
                                      std::to_string(static_cast<long long>(std::min(rows, 1e15))) +
                                      " rows long at fax resolution (its resolution tags say " +
                                      std::to_string(static_cast<int>(x_dpi)) + " x " +
                                      std::to_string(y_dpi) + " dpi); at most " +
                                      std::to_string(kMaxDots) + " rows can be faxed");
  return {out_width, static_cast<int>(rows), fax_y};
}

// A fax page as the G4 encoder takes it: 1728 dots a row in 32-bit words,
// the first dot in the top bit, 1 = black.
struct PackedPage {
  int height = 0;
  double y_dpi = 0;
  std::vector<uint32_t> words;
};
// Row stride in words, 1728 / 32 = 54. The division must come out even, or the last dots of a row
// would have no word.
constexpr int kFaxWords = kFaxWidth / 32;

// A fax page as it goes into the fax file: its G4 data.
struct EncodedPage {
  int height = 0;
  double y_dpi = 0;
  std::vector<uint8_t> data;
};

EncodedPage Encode(const PackedPage& page) {
  return {page.height, page.y_dpi,
          imaging::EncodeG4(page.words.data(), kFaxWords, kFaxWidth, page.height, false)};
}

// Packs from the left edge without centring: dots past the line width are dropped and a narrower
// page leaves white on the right. Pages that should be centred go through NormalizePage first.
PackedPage PackPage(const Bitmap& page) {
  PackedPage packed;
  packed.height = page.height;
  packed.y_dpi = page.y_dpi;
  packed.words.assign(static_cast<size_t>(kFaxWords) * page.height, 0);
  const int width = std::min(page.width, kFaxWidth);
  for (int y = 0; y < page.height; ++y) {
    uint32_t* row = packed.words.data() + static_cast<size_t>(y) * kFaxWords;
    // The word is x / 32 and the bit counts down from the top: x = 33 sets 0x40000000 in word 1.
    for (int x = 0; x < width; ++x)
      if (page.At(x, y))
        row[x >> 5] |= 0x80000000u >> (x & 31);
  }
  return packed;
}

// ORs `width` dots of MSB-first bytes into a word row, from dot `left` on.
void CopyBitsInto(const uint8_t* bytes, int width, bool invert, uint32_t* row, int left) {
  // Bits are ORed in, so the target row has to start out white (zero).
  const int count = (width + 7) / 8;
  for (int i = 0; i < count; ++i) {
    uint32_t byte = invert ? static_cast<uint8_t>(~bytes[i]) : bytes[i];
    // The last byte may hold padding beyond the page, which inverting would turn black. For width
    // 1700 four bits of it count, and the mask is 0xF0.
    if (i == count - 1 && (width & 7) != 0)
      byte &= 0xFFu << (8 - (width & 7)) & 0xFFu;
    if (byte == 0)
      continue;  // white: most of a page
    const int at = left + i * 8;
    // A byte either fits in one word or straddles two. With left = 14, byte 1 starts at dot 22 and
    // is shifted up by 2 within word 0. Byte 2 starts at dot 30, so its top 2 bits end word 0
    // (byte >> 6) and the other 6 open word 1 (byte << 26).
    const int shift = at & 31;
    if (shift <= 24) {
      row[at >> 5] |= byte << (24 - shift);
    } else {
      row[at >> 5] |= byte >> (shift - 24);
      row[(at >> 5) + 1] |= byte << (56 - shift);
    }
  }
}

// A page TIFF read one page at a time; errors name the file.
class TiffReader {
 public:
  explicit TiffReader(const std::string& path) : path_(path) {
    CheckReadable(path, "page file");
    // Read, not mapped: a mapped page file of a thousand pages would count
    // whole in the server's memory.
    tiff_ = OpenTiff(path, "rm", error_);
    if (tiff_ == nullptr)
      throw AppError(kFaxFileError, "page file " + path + " is not a readable TIFF image" +
                                        (error_.empty() ? "" : " (" + error_ + ")"));
  }
  ~TiffReader() { TIFFClose(tiff_); }
  // A copy would close the same handle twice, and libtiff holds the address of this object's
  // error_.
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  int PageCount() { return std::max(1, static_cast<int>(TIFFNumberOfDirectories(tiff_))); }
  // Takes back a page's data once written, to encode the next page into.
  void GiveBack(std::vector<uint8_t> data) { room_ = std::move(data); }

  // Whether every strip of the current page lies within the first `size`
  // bytes of the file (a page cut off as it was written does not).
  bool StripsWithin(uint64_t size) {
    const uint32_t strips = TIFFNumberOfStrips(tiff_);
    for (uint32_t i = 0; i < strips; ++i) {
      const uint64_t offset = TIFFGetStrileOffset(tiff_, i);
      const uint64_t bytes = TIFFGetStrileByteCount(tiff_, i);
      if (bytes == 0 || offset > size || bytes > size - offset)
        return false;
    }
    return strips > 0;
  }

  // Moves on to the next page; false after the last.
  bool Next() {
    // Opening the file has already loaded the first page, so number_ starts at 1 and callers loop
    // with do/while, calling Next after using a page.
    ++number_;
    return TIFFReadDirectory(tiff_) == 1;
  }

  // The current page as dots.
  Bitmap Page() {
    // Works for whatever kinds of TIFF libtiff can turn into RGBA, at a cost of four bytes a dot
    // for the raster. Size runs first because it bounds that allocation.
    uint32_t width = 0, height = 0;
    Size(width, height);
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    if (TIFFReadRGBAImageOriented(tiff_, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1)
      throw AppError(kFaxFileError, "cannot read page " + std::to_string(number_) + " of " + path_ +
                                        (error_.empty() ? "" : " (" + error_ + ")"));
    Bitmap page;
    page.width = static_cast<int>(width);
    page.height = static_cast<int>(height);
    page.x_dpi = ResolutionDpi(tiff_, TIFFTAG_XRESOLUTION);
    page.y_dpi = ResolutionDpi(tiff_, TIFFTAG_YRESOLUTION);
    page.dots.resize(raster.size());
    for (size_t i = 0; i < raster.size(); ++i) {
      uint32_t p = raster[i];
      // The weights add up to 1000, so luma stays within 0 to 255. Pure red gives 76 and becomes
      // black; pure yellow gives 225 and becomes paper.
      unsigned luma = (TIFFGetR(p) * 299 + TIFFGetG(p) * 587 + TIFFGetB(p) * 114) / 1000;
      // Transparent dots are paper.
      page.dots[i] = (TIFFGetA(p) >= 128 && luma < 128) ? 1 : 0;
    }
    return page;
  }

  // The current page made ready for the fax line, under `above` (a strip as
  // wide as the line) when one is given.
  EncodedPage FaxPage(const Bitmap* above = nullptr) {
    uint32_t width = 0, height = 0;
    Size(width, height);
    const double x_dpi = ResolutionDpi(tiff_, TIFFTAG_XRESOLUTION);
    const double y_dpi = ResolutionDpi(tiff_, TIFFTAG_YRESOLUTION);
    FaxSize size;
    // FaxSizeOf knows nothing of files, so its error gets the page number and path added here.
    try {
      size = FaxSizeOf(static_cast<int>(width), static_cast<int>(height), x_dpi, y_dpi);
    } catch (const AppError& error) {
      throw AppError(error.number(), "page " + std::to_string(number_) + " of page file " + path_ +
                                         ": " + error.description());
    }
    // The pages the system draws: two colours at fax resolution, only to be
    // centred on the line; their rows are copied as they are decoded.
    if (size.width == static_cast<int>(width) && size.height == static_cast<int>(height)) {
      // Tried first because it avoids decoding to dots. An empty result means "not this kind of
      // page", and the next route starts afresh from the file.
      if (std::optional<EncodedPage> page = MovedG4(width, height, size, above))
        return std::move(*page);
      // This route has no way to put a strip on top, so a page with a banner that MovedG4 declined
      // takes the general route below.
      if (above == nullptr)
        if (std::optional<PackedPage> page = TwoColourRows(width, height, size))
          return Encode(*page);
    }
    // Outside the try block because errors from Page already name the page and the file.
    Bitmap page = Page();
    try {
      Bitmap normal = NormalizePage(page);
      if (above != nullptr) {
        // The strip goes on after scaling, so its text keeps its size. Putting its dots in front
        // works because both bitmaps are stored row by row and have the same width.
        normal.dots.insert(normal.dots.begin(), above->dots.begin(), above->dots.end());
        normal.height += above->height;
      }
      return Encode(PackPage(normal));
    } catch (const AppError& error) {
      throw AppError(error.number(), "page " + std::to_string(number_) + " of page file " + path_ +
                                         ": " + error.description());
    }
  }

 private:
  // Callers pass zeros, and libtiff leaves a value alone when its tag is missing, so a missing
  // size is refused here as 0.
  void Size(uint32_t& width, uint32_t& height) {
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || width > kMaxDots || height > kMaxDots)
      throw AppError(kFaxFileError, "page " + std::to_string(number_) + " of " + path_ +
                                        " has an unusable size of " + std::to_string(width) +
                                        " x " + std::to_string(height) + " dots");
  }

  // A G4 page in one strip, black as 1, only moved to the middle of the
  // line: its codes are copied where they mean the same there, and only the
  // ends of its rows coded again, without its dots ever being drawn. None
  // for any other kind of page, or data our decoder does not take
  // (libtiff's then reads it).
  std::optional<EncodedPage> MovedG4(uint32_t width, uint32_t height, const FaxSize& size,
                                     const Bitmap* above) {
    uint16_t compression = 0, photometric = 0, fill = FILLORDER_MSB2LSB;
    uint32_t options = 0;
    // A missing fill order tag counts as top bit first. It is the one order accepted, since the
    // raw bytes go to the encoder without being turned round.
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_FILLORDER, &fill);
    // Each condition guards the raw copy: the strip must be the whole page, 1 must mean black, and
    // any Group 4 option, such as uncompressed mode, rules it out.
    if (TIFFGetField(tiff_, TIFFTAG_COMPRESSION, &compression) != 1 ||
        compression != COMPRESSION_CCITTFAX4 ||
        TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric) != 1 ||
        photometric != PHOTOMETRIC_MINISWHITE || fill != FILLORDER_MSB2LSB ||
        TIFFNumberOfStrips(tiff_) != 1 || TIFFIsTiled(tiff_) ||
        (TIFFGetField(tiff_, TIFFTAG_GROUP4OPTIONS, &options) == 1 && options != 0) ||
        !TwoColours())
      return std::nullopt;
    // Empty strips and those over 64 MiB are left to the other routes, so a wild byte count in the
    // file cannot size the buffer.
    const uint64_t bytes = TIFFGetStrileByteCount(tiff_, 0);
    if (bytes == 0 || bytes > (uint64_t{64} << 20))
      return std::nullopt;
    raw_.resize(static_cast<size_t>(bytes));
    if (TIFFReadRawStrip(tiff_, 0, raw_.data(), static_cast<tmsize_t>(bytes)) !=
        static_cast<tmsize_t>(bytes))
      return std::nullopt;
    // The width is at most the line's here, since FaxPage calls this only if FaxSizeOf left the
    // size unchanged. A 1700-dot page starts at dot 14.
    const int left = (kFaxWidth - static_cast<int>(width)) / 2;
    imaging::G4Encoder encoder(kFaxWidth, std::move(room_));
    int strip_rows = 0;
    // The strip has to be coded before the page: Group 4 describes each row by its differences
    // from the row above, so rows can only be added from top to bottom.
    if (above != nullptr) {
      const PackedPage strip = PackPage(*above);
      for (int y = 0; y < strip.height; ++y)
        encoder.AddDots(strip.words.data() + static_cast<size_t>(y) * kFaxWords);
      strip_rows = strip.height;
    }
    // On refusal the encoder is dropped together with any strip rows already in it; FaxPage then
    // builds the page another way.
    if (!encoder.AddMovedG4(raw_.data(), raw_.size(), static_cast<int>(width),
                            static_cast<int>(height), left))
      return std::nullopt;
    return EncodedPage{static_cast<int>(height) + strip_rows, size.y_dpi, encoder.Finish()};
  }

  // True for one bit a dot, one sample, rows from top to bottom and left to right. Other
  // orientations would need the dots turned, which copying codes cannot do.
  bool TwoColours() {
    uint16_t bits = 0, samples = 1, planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_ORIENTATION, &orientation);
    return bits == 1 && samples == 1 && planar == PLANARCONFIG_CONTIG &&
           orientation == ORIENTATION_TOPLEFT;
  }

  // Rows of a 1-bit page without a palette, centred on the fax line; none
  // for any other kind of page.
  std::optional<PackedPage> TwoColourRows(uint32_t width, uint32_t height, const FaxSize& size) {
    uint16_t bits = 0, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_ORIENTATION, &orientation);
    if (TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric) != 1 || bits != 1 || samples != 1 ||
        planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT || TIFFIsTiled(tiff_) ||
        (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK))
      return std::nullopt;
    PackedPage page;
    page.height = static_cast<int>(height);
    page.y_dpi = size.y_dpi;
    page.words.assign(static_cast<size_t>(kFaxWords) * height, 0);
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tiff_)));
    // CopyBitsInto reads (width + 7) / 8 bytes, so a shorter scanline would be read past its end.
    if (line.size() < (width + 7) / 8)
      return std::nullopt;
    const int left = (kFaxWidth - static_cast<int>(width)) / 2;
    // Rows are read strictly in order, since compressed data can only be decoded forwards within a
    // strip.
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff_, line.data(), y, 0) != 1)
        throw AppError(kFaxFileError, "cannot read page " + std::to_string(number_) + " of " +
                                          path_ + (error_.empty() ? "" : " (" + error_ + ")"));
      // In a min-is-black page 0 is black, so its bits are flipped to make 1 black as the encoder
      // expects.
      CopyBitsInto(line.data(), static_cast<int>(width), photometric == PHOTOMETRIC_MINISBLACK,
                   page.words.data() + static_cast<size_t>(y) * kFaxWords, left);
    }
    return page;
  }

  std::string path_;
  std::string error_;
  TIFF* tiff_ = nullptr;
  int number_ = 1;
  std::vector<uint8_t> raw_;   // one page's data, kept for the next page
  std::vector<uint8_t> room_;  // the last page's output, to write the next into
};

// A fax file written page by page beside its final name, which it takes
// only on Commit; dropped unfinished, it leaves nothing behind.
class FaxFileWriter {
 public:
  // The temporary file sits in the same directory, so the rename in Commit stays on one file
  // system and replaces the target in one step. The process id keeps two processes writing the
  // same fax apart.
  FaxFileWriter(const std::string& path, int pages)
      : path_(path), temporary_(path + ".tmp" + std::to_string(getpid())), pages_(pages) {
    tiff_ = OpenTiff(temporary_, "w", error_);
    if (tiff_ == nullptr)
      throw AppError(kPathFileAccessError, "cannot create fax file " + path +
                                               (error_.empty() ? "" : " (" + error_ + ")"));
  }
  ~FaxFileWriter() {
    // Still open means Commit did not get as far as closing it, so the unfinished file is removed.
    // After Commit tiff_ is null and nothing is touched.
    if (tiff_ != nullptr) {
      TIFFClose(tiff_);
      unlink(temporary_.c_str());
    }
  }
  FaxFileWriter(const FaxFileWriter&) = delete;
  FaxFileWriter& operator=(const FaxFileWriter&) = delete;

  void Add(const EncodedPage& page) {
    const std::vector<uint8_t>& data = page.data;
    // TIFFWriteDirectory below ends the page and starts an empty directory, so every tag has to be
    // set again for each page. The data is stored as it comes, so these tags must describe exactly
    // what the encoder produced.
    TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(kFaxWidth));
    TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
    TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // As many rows a strip as the page has puts the page in a single strip, which is also what
    // MovedG4 needs to read it back.
    TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height));
    TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, 204.0F);
    TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(page.y_dpi));
    // Page numbers in this tag count from 0, followed by the total announced to the constructor.
    TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(written_),
                 static_cast<uint16_t>(pages_));
    TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "Telquin fax control");
    const auto size = static_cast<tmsize_t>(data.size());
    // libtiff's signature lacks const, hence the cast. A short write and a failed directory are
    // treated alike.
    if (TIFFWriteRawStrip(tiff_, 0, const_cast<uint8_t*>(data.data()), size) != size ||
        TIFFWriteDirectory(tiff_) != 1)
      Fail();
    ++written_;
  }

  void Commit() {
    // Thrown while the file is still open, so the destructor removes it.
    if (written_ == 0)
      throw AppError(kFaxFileError, "fax file " + path_ + " would have no pages");
    // Closed before the rename so that what libtiff still has to write is in the file when it gets
    // its final name.
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
      // Copied first, as unlink may change errno. The unlink is needed here because the destructor
      // ignores the file once tiff_ is null.
      const std::string reason = strerror(errno);
      unlink(temporary_.c_str());
      throw AppError(kPathFileAccessError, "cannot write fax file " + path_ + ": " + reason);
    }
  }

 private:
  // libtiff's own message is preferred, being more exact; errno serves only when there is none.
  [[noreturn]] void Fail() {
    const std::string reason = !error_.empty() ? error_ : strerror(errno);
    throw AppError(kPathFileAccessError, "cannot write fax file " + path_ + ": " + reason);
  }

  std::string path_;
  std::string temporary_;
  std::string error_;
  TIFF* tiff_ = nullptr;
  int pages_ = 0;
  int written_ = 0;
};

}  // namespace

// Holds the pages of the whole file in memory at once, unlike ImportPageFile, and returns them
// unscaled at their own resolution.
std::vector<Bitmap> ReadTiffPages(const std::string& path) {
  TiffReader reader(path);
  std::vector<Bitmap> pages;
  do
    pages.push_back(reader.Page());
  while (reader.Next());
  return pages;
}

std::vector<Bitmap> ReadWholeTiffPages(const std::string& path) {
  std::vector<Bitmap> pages;
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(path, error);
  if (error)
    return pages;
  try {
    TiffReader reader(path);
    do {
      if (!reader.StripsWithin(size))
        break;
      pages.push_back(reader.Page());
    } while (reader.Next());
  } catch (const AppError&) {
    // What read so far is whole.
  }
  return pages;
}

// The result is exactly as wide as the fax line, with its rows at the resolution recorded in
// y_dpi. Narrower pages are centred: 1700 dots get 14 white dots on each side.
Bitmap NormalizePage(const Bitmap& page) {
  const FaxSize size = FaxSizeOf(page.width, page.height, page.x_dpi, page.y_dpi);
  Bitmap scaled = (size.width == page.width && size.height == page.height)
                      ? page
                      : Resample(page, size.width, size.height);
  Bitmap out;
  out.width = kFaxWidth;
  out.height = scaled.height;
  out.x_dpi = 204;
  out.y_dpi = size.y_dpi;
  out.dots.assign(static_cast<size_t>(out.width) * out.height, 0);
  int left = (kFaxWidth - scaled.width) / 2;
  for (int y = 0; y < scaled.height; ++y)
    std::copy_n(scaled.dots.begin() + static_cast<ptrdiff_t>(y) * scaled.width, scaled.width,
                out.dots.begin() + static_cast<ptrdiff_t>(y) * out.width + left);
  return out;
}

// Expects pages as NormalizePage returns them: nothing is scaled or centred here, and each page's
// y_dpi goes into the file unchanged. An empty list throws in Commit and leaves no file.
void WriteFaxFile(const std::string& path, const std::vector<Bitmap>& pages) {
  FaxFileWriter writer(path, static_cast<int>(pages.size()));
  for (const Bitmap& page : pages)
    writer.Add(Encode(PackPage(page)));
  writer.Commit();
}

bool PublishFile(const std::string& part, const std::string& image) {
  int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced || rename(part.c_str(), image.c_str()) != 0)
    return false;
  std::string folder = image.substr(0, image.find_last_of('/') + 1);
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void ImportPageFile(const std::string& fax_file, const std::string& page_file) {
  // One page in memory at a time, however long the fax.
  TiffReader reader(page_file);
  FaxFileWriter writer(fax_file, reader.PageCount());
  int number = 0;
  do {
    ++number;
    // Asked once per page, so a stop waits for at most the page in hand. Throwing destroys the
    // writer, which removes the partial file.
    if (StopRequested())
      throw AppError(kFaxStopped, "the import of page file " + page_file + " was stopped at page " +
                                      std::to_string(number) + ": the fax server is stopping");
    try {
      EncodedPage page = reader.FaxPage();
      writer.Add(page);
      // Handing the buffer back lets the next page be coded into memory already allocated. It has
      // to come after Add, which still reads the data.
      reader.GiveBack(std::move(page.data));
    } catch (const AppError& error) {
      throw AppError(error.number(), "page " + std::to_string(number) + " of page file " +
                                         page_file + ": " + error.description());
    }
  } while (reader.Next());
  writer.Commit();
  // The check runs on the finished file under its final name, so a file that fails it must be
  // deleted again. Whatever had that name before has been replaced by then.
  try {
    CheckFaxFile(fax_file);
  } catch (...) {
    unlink(fax_file.c_str());
    throw;
  }
}

// Gives an upper bound in seconds for a call, never under 30 minutes, which is also the answer for
// a file that cannot be opened. A page of 50,000 bytes and 2,200 rows needs (1,600,000 + 105,600)
// / 2400 + 30, about 741 s. Three such pages give about 2,522 s with the set-up, while one alone
// stays at the minimum of 1,800.
double CallLineLimit(const std::string& fax_file) {
  // V.27ter at 2400 bit/s; data up to four times its G4 size (a modem
  // without T.6 sends T.4, and a line may need to repeat); 20 ms a row
  // (a receiver's minimum scan-line time); training and the post-page
  // exchange at that speed.
  constexpr double kSlowestBitRate = 2400, kDataGrowth = 4, kRowBits = 48, kPageProtocol = 30;
  constexpr double kCallSetUp = 300, kAtLeast = 30 * 60;
  std::string error;
  TIFF* tiff = OpenTiff(fax_file, "r", error);
  if (tiff == nullptr)
    return kAtLeast;
  double worst_page = 0;
  int pages = 0;
  do {
    ++pages;
    uint32_t rows = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
    double bytes = 0;
    const tstrip_t strips = TIFFNumberOfStrips(tiff);
    for (tstrip_t strip = 0; strip < strips; ++strip)
      bytes += static_cast<double>(TIFFGetStrileByteCount(tiff, strip));
    const double bits = bytes * 8 * kDataGrowth + rows * kRowBits;
    // Each page is charged as the slowest one, so the total errs on the long side.
    worst_page = std::max(worst_page, bits / kSlowestBitRate + kPageProtocol);
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return std::max(kAtLeast, kCallSetUp + pages * worst_page);
}

void WriteBannerFaxFile(const std::string& out, const std::string& fax_file,
                        const std::string& format, const BannerFields& fields, int height) {
  TiffReader reader(fax_file);
  const int count = reader.PageCount();
  FaxFileWriter writer(out, count);
  Bitmap line;  // a page of no rows: the strip alone
  line.width = kFaxWidth;
  int number = 0;
  do {
    ++number;
    // Drawn anew for each page because the text may contain the page number.
    const Bitmap strip = AddBannerStrip(line, ExpandBanner(format, fields, number, count), height);
    // Files written by FaxFileWriter already have the line's width and a fax resolution, so their
    // pages keep their size and can take the MovedG4 route: the strip is coded and the page's
    // codes follow.
    EncodedPage page = reader.FaxPage(&strip);
    writer.Add(page);
    reader.GiveBack(std::move(page.data));
  } while (reader.Next());
  writer.Commit();
}

// Returns the number of pages, or throws if the file cannot be sent.
int CheckFaxFile(const std::string& fax_file) {
  CheckReadable(fax_file, "fax file");
  // The engine only reports a bad file seconds into a call, so ask it now.
  t4_tx_state_t* state = t4_tx_init(nullptr, fax_file.c_str(), -1, -1);
  if (state == nullptr)
    throw AppError(kFaxFileError, "fax file " + fax_file + " cannot be sent: not a fax TIFF");
  int width = t4_tx_get_image_width(state);
  t4_tx_free(state);
  // Counted here, not by the engine: it maps the file, and touching every
  // page's directory through the map would count most of a long fax file
  // in the server's memory.
  int pages = 0;
  // If this open fails, `pages` stays 0 and the file is refused below.
  std::string error;
  if (TIFF* tiff = OpenTiff(fax_file, "rm", error); tiff != nullptr) {
    pages = static_cast<int>(TIFFNumberOfDirectories(tiff));
    TIFFClose(tiff);
  }
  if (width != kFaxWidth)
    throw AppError(kFaxFileError, "fax file " + fax_file + " cannot be sent: pages are " +
                                      std::to_string(width) + " dots wide, not 1728");
  if (pages <= 0)
    throw AppError(kFaxFileError, "fax file " + fax_file + " cannot be sent: it has no pages");
  return pages;
}

// Fills in the % codes of a banner format, with date and time in the server's local time zone. On
// page 2 of 5, "%c/%p" becomes "2/5". Inserted values go straight to the output, so a % inside a
// name is not expanded again.
std::string ExpandBanner(const std::string& format, const BannerFields& fields, int page,
                         int pages) {
  time_t when = static_cast<time_t>(fields.when);
  struct tm local {};
  localtime_r(&when, &local);
  char date[16], clock[16];
  strftime(date, sizeof date, "%m/%d/%y", &local);
  strftime(clock, sizeof clock, "%H:%M", &local);
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    // A lone % at the very end has no code after it and is kept as text.
    if (format[i] != '%' || i + 1 == format.size()) {
      text += format[i];
      continue;
    }
    char code = format[++i];
    switch (code) {
      case 'd':
        text += date;
        break;
      case 't':
        text += clock;
        break;
      case 'i':
        text += !fields.station_id.empty() ? fields.station_id : fields.user_fax;
        break;
      case 'f':
        text += fields.user_fax;
        break;
      case 'n':
        text += fields.user_name;
        break;
      case 'o':
        text += fields.user_company;
        break;
      case 'c':
        text += std::to_string(page);
        break;
      case 'p':
        text += std::to_string(pages);
        break;
      case '%':
        text += '%';
        break;
      // Unknown codes are printed as written, so "%x" stays "%x".
      default:
        text += '%';
        text += code;
    }
  }
  return text;
}

// Returns a new, taller bitmap with the strip above the page. Bars split the text: one part goes
// left, two go left and right, three go left, middle and right, and further parts are ignored.
// Empty parts keep their place, so "||x" prints x at the right.
Bitmap AddBannerStrip(const Bitmap& page, const std::string& text, int height) {
  Bitmap strip;
  strip.width = page.width;
  strip.height = height;
  strip.dots.assign(static_cast<size_t>(strip.width) * height, 0);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
    parts.push_back(text.substr(start, bar - start));
  // The rest after the last bar, or the whole text without one, so there is at least one part.
  parts.push_back(text.substr(start));
  // Letters take 70% of the strip, 28 pixels for a height of 40, but at least 6 so that very low
  // strips still get a usable font size.
  TextPainter painter(std::max(6, height * 7 / 10));
  // Centres the capitals, taken as 80% of the ascender. With a height of 40 and an ascender of 30
  // the baseline is row (40 + 24) / 2 = 32.
  int baseline = (height + painter.Ascender() * 8 / 10) / 2;
  int margin = page.width / 40;
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    int width = painter.Width(parts[i]);
    int x = margin;
    // Right-hand text is placed by its measured width so that it ends at the margin, 43 dots from
    // the edge on a 1728-dot line.
    if (parts.size() == 2 && i == 1)
      x = page.width - margin - width;
    if (parts.size() >= 3 && i == 1)
      x = (page.width - width) / 2;
    if (parts.size() >= 3 && i == 2)
      x = page.width - margin - width;
    painter.Draw(strip, parts[i], x, baseline);
  }
  Bitmap out;
  out.width = page.width;
  out.height = page.height + height;
  out.x_dpi = page.x_dpi;
  out.y_dpi = page.y_dpi;
  // The strip has the page's width, so joining the two dot arrays gives the rows in the right
  // order.
  out.dots = std::move(strip.dots);
  out.dots.insert(out.dots.end(), page.dots.begin(), page.dots.end());
  return out;
}

}  // namespace telquin::fax

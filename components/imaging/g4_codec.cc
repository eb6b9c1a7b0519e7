#include "g4_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "image_control.h"

namespace telquin::imaging {

namespace {

struct Code {
  uint16_t bits;
  uint8_t length;
};

// T.4 run-length codes: terminating codes for runs 0-63, make-up codes for
// 64-1728 (index run / 64 - 1), and the make-up codes for 1792-2560 that both
// colours share.
constexpr Code kWhiteTerminating[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8}};

constexpr Code kWhiteMakeup[27] = {{0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8},
                                   {0x64, 8}, {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9},
                                   {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9},
                                   {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9},
                                   {0x9A, 9}, {0x18, 6}, {0x9B, 9}};

constexpr Code kBlackTerminating[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12}};

constexpr Code kBlackMakeup[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13}};

constexpr Code kExtendedMakeup[13] = {{0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12},
                                      {0x14, 12}, {0x15, 12}, {0x16, 12}, {0x17, 12}, {0x1C, 12},
                                      {0x1D, 12}, {0x1E, 12}, {0x1F, 12}};

constexpr Code kPass = {0x1, 4};
constexpr Code kHorizontal = {0x1, 3};
// Vertical modes for a1 - b1 = -3 .. 3.
constexpr Code kVertical[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x1, 1},
                               {0x03, 3}, {0x03, 6}, {0x03, 7}};
constexpr Code kEol = {0x001, 12};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(Code code) {
    accumulator_ = (accumulator_ << code.length) | code.bits;
    count_ += code.length;
    while (count_ >= 8) {
      count_ -= 8;
      out_.push_back(static_cast<uint8_t>(accumulator_ >> count_));
    }
  }
  void Flush() {
    if (count_ > 0)
      out_.push_back(static_cast<uint8_t>(accumulator_ << (8 - count_)));
    count_ = 0;
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t accumulator_ = 0;
  int count_ = 0;
};

void PutRun(BitWriter& writer, int run, bool black) {
  while (run > 2560) {
    writer.Put(kExtendedMakeup[12]);
    run -= 2560;
  }
  if (run >= 64) {
    const int makeup = run / 64;
    if (makeup <= 27)
      writer.Put(black ? kBlackMakeup[makeup - 1] : kWhiteMakeup[makeup - 1]);
    else
      writer.Put(kExtendedMakeup[makeup - 28]);
    run %= 64;
  }
  writer.Put(black ? kBlackTerminating[run] : kWhiteTerminating[run]);
}

// First dot at or after `start` whose bit, flipped by `flip`, is 1; `width`
// when there is none.
inline int FindSet(const uint32_t* row, int start, int width, uint32_t flip) {
  if (start >= width)
    return width;
  int i = start >> 5;
  uint32_t word = (row[i] ^ flip) & (0xFFFFFFFFu >> (start & 31));
  const int last = (width - 1) >> 5;
  while (word == 0) {
    if (++i > last)
      return width;
    word = row[i] ^ flip;
  }
  const int x = (i << 5) + __builtin_clz(word);
  return x < width ? x : width;
}

}  // namespace

std::vector<uint8_t> EncodeG4(const uint32_t* rows, int words_per_line, int width, int height,
                              bool black_is_zero) {
  std::vector<uint8_t> out;
  out.reserve(64 * 1024);
  BitWriter writer(out);
  // Flips that make the wanted colour's dots 1.
  const uint32_t find_black = black_is_zero ? 0xFFFFFFFFu : 0;
  const uint32_t find_white = ~find_black;
  // The line above the first is white.
  const std::vector<uint32_t> white_line(static_cast<size_t>(words_per_line), find_black);
  const uint32_t* ref = white_line.data();
  for (int y = 0; y < height; ++y) {
    const uint32_t* cur = rows + static_cast<size_t>(y) * words_per_line;
    int a0 = -1;
    bool black = false;  // colour of a0
    while (a0 < width) {
      const int start = a0 + 1;
      const uint32_t find_same = black ? find_black : find_white;
      const uint32_t find_other = black ? find_white : find_black;
      const int a1 = FindSet(cur, start, width, find_other);
      // b1: the first change on the reference line right of a0 to the
      // colour opposite a0's; skip a run of that colour already under a0.
      int from = start;
      if (from > 0 && FindSet(ref, from - 1, from, find_other) == from - 1)
        from = FindSet(ref, from, width, find_same);
      const int b1 = FindSet(ref, from, width, find_other);
      const int b2 = FindSet(ref, b1, width, find_same);
      if (b2 < a1) {
        writer.Put(kPass);
        a0 = b2;
        continue;
      }
      const int delta = a1 - b1;
      if (delta >= -3 && delta <= 3) {
        writer.Put(kVertical[delta + 3]);
        a0 = a1;
        black = !black;
        continue;
      }
      const int a2 = FindSet(cur, a1, width, find_same);
      writer.Put(kHorizontal);
      PutRun(writer, a1 - std::max(a0, 0), black);
      PutRun(writer, a2 - a1, !black);
      a0 = a2;
    }
    ref = cur;
  }
  writer.Put(kEol);
  writer.Put(kEol);
  writer.Flush();
  return out;
}

namespace {

int KeepError(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  auto* message = static_cast<std::string*>(user_data);
  if (message->empty())
    *message = std::string(module ? module : "libtiff") + ": " + text;
  return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

}  // namespace

void WriteG4Page(const std::string& path, bool append, const std::vector<uint8_t>& data, int width,
                 int height, int xres, int yres) {
  std::string message;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, nullptr);
  TIFF* tiff = TIFFOpenExt(path.c_str(), append ? "a" : "w", options);
  TIFFOpenOptionsFree(options);
  auto fail = [&](const char* what) {
    return AppError(kImageWriteFailed, std::string(what) + " '" + path + "'" +
                                           (message.empty() ? "" : ": " + message));
  };
  if (tiff == nullptr)
    throw fail(append ? "cannot add a page to" : "cannot write the page file");
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (xres > 0 && yres > 0) {
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(xres));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(yres));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  const bool written =
      TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(data.data()),
                        static_cast<tmsize_t>(data.size())) == static_cast<tmsize_t>(data.size()) &&
      TIFFWriteDirectory(tiff) != 0;
  TIFFClose(tiff);
  if (!written)
    throw fail("cannot write a page to");
}

}  // namespace telquin::imaging

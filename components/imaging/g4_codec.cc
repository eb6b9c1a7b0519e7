#include "g4_codec.h"

#include <algorithm>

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

// Codes go out 32 bits at a time into room made ahead (Reserve), not a byte
// at a time: a page of dense text is a million codes.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Makes room for at least `bytes` more bytes.
  void Reserve(size_t bytes) {
    if (out_.size() - used_ < bytes)
      out_.resize(std::max(out_.size() * 2, used_ + bytes));
  }
  void Put(Code code) {
    accumulator_ = (accumulator_ << code.length) | code.bits;
    count_ += code.length;
    if (count_ >= 32) {
      count_ -= 32;
      const auto word = static_cast<uint32_t>(accumulator_ >> count_);
      uint8_t* at = out_.data() + used_;
      at[0] = static_cast<uint8_t>(word >> 24);
      at[1] = static_cast<uint8_t>(word >> 16);
      at[2] = static_cast<uint8_t>(word >> 8);
      at[3] = static_cast<uint8_t>(word);
      used_ += 4;
    }
  }
  // Pads the last byte with 0 bits; the output is then exactly the bytes
  // written.
  void Finish() {
    Reserve(8);
    while (count_ >= 8) {
      count_ -= 8;
      out_[used_++] = static_cast<uint8_t>(accumulator_ >> count_);
    }
    if (count_ > 0)
      out_[used_++] = static_cast<uint8_t>(accumulator_ << (8 - count_));
    count_ = 0;
    out_.resize(used_);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t used_ = 0;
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

// The changing dots of a row (a dot unlike the one to its left; left of the
// row is white), found a word at a time, then `width` three times, so the
// coder can look two changes ahead without running off the end. `changes`
// has room for width + 4; returns how many changes there are.
int FindChanges(const uint32_t* row, int width, uint32_t flip, int* changes) {
  int count = 0;
  const int words = (width + 31) >> 5;
  const int tail = width & 31;
  uint32_t left = 0;  // the dot before this word
  for (int i = 0; i < words; ++i) {
    const uint32_t dots = row[i] ^ flip;
    uint32_t changed = dots ^ ((dots >> 1) | (left << 31));
    left = dots & 1;
    if (i == words - 1 && tail != 0)
      changed &= ~(0xFFFFFFFFu >> tail);
    while (changed != 0) {
      const int bit = __builtin_clz(changed);
      changes[count++] = (i << 5) + bit;
      changed &= ~(0x80000000u >> bit);
    }
  }
  changes[count] = changes[count + 1] = changes[count + 2] = width;
  return count;
}

}  // namespace

std::vector<uint8_t> EncodeG4(const uint32_t* rows, int words_per_line, int width, int height,
                              bool black_is_zero) {
  std::vector<uint8_t> out;
  BitWriter writer(out);
  // The flip that makes black dots 1.
  const uint32_t flip = black_is_zero ? 0xFFFFFFFFu : 0;
  // The line above the first is white: no changes.
  std::vector<int> ref_changes(static_cast<size_t>(width) + 4, width),
      cur_changes(static_cast<size_t>(width) + 4);
  int* ref = ref_changes.data();
  int* cur = cur_changes.data();
  int ref_count = 0;
  for (int y = 0; y < height; ++y) {
    const int count = FindChanges(rows + static_cast<size_t>(y) * words_per_line, width, flip, cur);
    // Each change of either line gives at most one mode and two runs (64
    // bits); long runs add a 12-bit code for every 2560 dots.
    writer.Reserve(static_cast<size_t>(count + ref_count + 4) * 8 +
                   static_cast<size_t>(width / 2560 + 2) * 4);
    ref_count = count;
    int a0 = -1;
    bool black = false;  // colour of a0
    size_t ia = 0, ib = 0;
    while (a0 < width) {
      while (cur[ia] <= a0)
        ++ia;
      const int a1 = cur[ia];
      // b1: the first change on the reference line right of a0 to the
      // colour opposite a0's. Changes alternate, to black at even places.
      while (ref[ib] <= a0)
        ++ib;
      const size_t b = ib + ((ib & 1) != static_cast<size_t>(black) ? 1 : 0);
      const int b1 = ref[b], b2 = ref[b + 1];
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
      const int a2 = cur[ia + 1];
      writer.Put(kHorizontal);
      PutRun(writer, a1 - std::max(a0, 0), black);
      PutRun(writer, a2 - a1, !black);
      a0 = a2;
    }
    std::swap(ref, cur);
  }
  writer.Reserve(8);
  writer.Put(kEol);
  writer.Put(kEol);
  writer.Finish();
  return out;
}

}  // namespace telquin::imaging

#include "g4_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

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

}  // namespace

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

  // Writes into the room reserved, its state in locals of the caller: the
  // bytes it stores could be anything to the compiler, so state kept in
  // the writer would be reloaded for every code.
  class Sink {
   public:
    void Put(Code code) {
      accumulator_ = (accumulator_ << code.length) | code.bits;
      count_ += code.length;
      // Stored whether or not 32 bits are ready, kept only when they are:
      // no branch to guess.
      const int full = count_ >= 32;
      const uint32_t word =
          __builtin_bswap32(static_cast<uint32_t>(accumulator_ >> ((count_ - 32) & 31)));
      std::memcpy(at_, &word, sizeof word);
      at_ += full * 4;
      count_ -= full * 32;
    }
    // Up to 32 bits, the first in the top place of `length`.
    void PutBits(uint32_t bits, int length) {
      accumulator_ = (accumulator_ << length) | bits;
      count_ += length;
      if (count_ >= 32) {
        count_ -= 32;
        const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(accumulator_ >> count_));
        std::memcpy(at_, &word, sizeof word);
        at_ += sizeof word;
      }
    }

   private:
    friend class BitWriter;
    Sink(uint8_t* at, uint64_t accumulator, int count)
        : at_(at), accumulator_(accumulator), count_(count) {}
    uint8_t* at_;
    uint64_t accumulator_;
    int count_;
  };
  Sink Open() { return Sink(out_.data() + used_, accumulator_, count_); }
  void Close(const Sink& sink) {
    used_ = static_cast<size_t>(sink.at_ - out_.data());
    accumulator_ = sink.accumulator_;
    count_ = sink.count_;
  }

  void Put(Code code) {
    Sink sink = Open();
    sink.Put(code);
    Close(sink);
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

namespace {

inline void PutRun(BitWriter::Sink& writer, int run, bool black) {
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

// Without the POPCNT instruction (not in the x86-64 baseline) the
// compiler's popcount is a library call.
inline int Ones(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// The changing dots of a row (a dot unlike the one to its left; left of the
// row is white), found 64 dots at a time, then `width` three times, so the
// coder can look two changes ahead without running off the end. `changes`
// has room for width + 4; returns how many changes there are.
int FindChanges(const uint32_t* row, int width, uint32_t flip, int* changes) {
  int count = 0;
  const int words = (width + 31) >> 5;
  const int tail = width & 31;
  uint64_t left = 0;  // the dot before these 64
  for (int i = 0; i < words; i += 2) {
    const uint64_t high = row[i] ^ flip;
    uint64_t dots = high << 32;
    int last = 31;  // the last dot of the row within these 64, from the top
    if (i + 1 < words) {
      dots |= row[i + 1] ^ flip;
      last = 63;
    }
    if (i + 2 >= words && tail != 0)
      last -= 32 - tail;
    uint64_t changed = dots ^ ((dots >> 1) | (left << 63));
    left = (dots >> (63 - last)) & 1;
    if (last < 63)
      changed &= ~(~uint64_t{0} >> (last + 1));
    if (changed == 0)
      continue;
    // Four at a time without asking whether there are that many: the
    // changes past the last land at most three places further (in the room
    // for the three ends) and are written over.
    const int found = Ones(changed);
    int* out = changes + count;
    const int base = i << 5;
    // Turned end for end, the first dot in the lowest bit: each change is
    // then found and cleared without waiting on the one before.
    changed = __builtin_bswap64(changed);
    changed = ((changed >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((changed & 0x0F0F0F0F0F0F0F0Full) << 4);
    changed = ((changed >> 2) & 0x3333333333333333ull) | ((changed & 0x3333333333333333ull) << 2);
    changed = ((changed >> 1) & 0x5555555555555555ull) | ((changed & 0x5555555555555555ull) << 1);
    for (int k = 0; k < found; k += 4) {
      for (int j = 0; j < 4; ++j) {
        out[k + j] = base + __builtin_ctzll(changed | (uint64_t{1} << 63));
        changed &= changed - 1;
      }
    }
    count += found;
  }
  changes[count] = changes[count + 1] = changes[count + 2] = width;
  return count;
}

}  // namespace

G4Encoder::G4Encoder(int width, std::vector<uint8_t> room)
    : width_(width),
      ref_(static_cast<size_t>(width) + 4, width),
      cur_(static_cast<size_t>(width) + 4),
      out_(std::move(room)),
      writer_(std::make_unique<BitWriter>(out_)) {}

G4Encoder::~G4Encoder() = default;

int* G4Encoder::Row() {
  return cur_.data();
}

namespace {

// Codes a row from a0 (of colour `black`) to its end; `cur` and `ref` end
// with `width` three times, `ia` and `ib` are places in them at or left of
// the first change right of a0.
inline void EncodeRest(BitWriter::Sink& writer, const int* cur, const int* ref, int width, int a0,
                       bool black, size_t ia, size_t ib) {
  // cur[ia] is always the first change right of a0: a pass leaves a1
  // where it was, a vertical mode moves a0 onto it, a horizontal one past
  // the next.
  while (cur[ia] <= a0)
    ++ia;
  while (a0 < width) {
    const int a1 = cur[ia];
    // b1: the first change on the reference line right of a0 to the colour
    // opposite a0's. Changes alternate, to black at even places.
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
      ++ia;
      continue;
    }
    const int a2 = cur[ia + 1];
    writer.Put(kHorizontal);
    PutRun(writer, a1 - std::max(a0, 0), black);
    PutRun(writer, a2 - a1, !black);
    a0 = a2;
    ia += 2;
  }
}

}  // namespace

void G4Encoder::AddRow(int count) {
  const int width = width_;
  int* cur = cur_.data();
  cur[count] = cur[count + 1] = cur[count + 2] = width;
  // Each change of either line gives at most one mode and two runs (64
  // bits); long runs add a 12-bit code for every 2560 dots.
  writer_->Reserve(static_cast<size_t>(count + ref_count_ + 4) * 8 +
                   static_cast<size_t>(width / 2560 + 2) * 4);
  BitWriter::Sink writer = writer_->Open();
  EncodeRest(writer, cur, ref_.data(), width, -1, false, 0, 0);
  writer_->Close(writer);
  ref_count_ = count;
  std::swap(ref_, cur_);
}

void G4Encoder::AddDots(const uint32_t* words) {
  AddRow(FindChanges(words, width_, 0, cur_.data()));
}

std::vector<uint8_t> G4Encoder::Finish() {
  writer_->Reserve(8);
  writer_->Put(kEol);
  writer_->Put(kEol);
  writer_->Finish();
  return std::move(out_);
}

std::vector<uint8_t> EncodeG4(const uint32_t* rows, int words_per_line, int width, int height,
                              bool black_is_zero) {
  G4Encoder encoder(width);
  // The flip that makes black dots 1.
  const uint32_t flip = black_is_zero ? 0xFFFFFFFFu : 0;
  for (int y = 0; y < height; ++y)
    encoder.AddRow(
        FindChanges(rows + static_cast<size_t>(y) * words_per_line, width, flip, encoder.Row()));
  return encoder.Finish();
}

namespace {

// Decoding: each code looked up by the next 13 bits.
struct Entry {
  int16_t value = -1;  // run length, or the mode
  uint8_t length = 0;  // 0: no code starts with these bits
};
constexpr int kLookBits = 13;
using Table = std::array<Entry, 1 << kLookBits>;

void Enter(Table& table, Code code, int value) {
  const int free_bits = kLookBits - code.length;
  const int first = code.bits << free_bits;
  for (int i = 0; i < (1 << free_bits); ++i)
    table[static_cast<size_t>(first + i)] = {static_cast<int16_t>(value), code.length};
}

Table RunTable(const Code (&terminating)[64], const Code (&makeup)[27]) {
  Table table{};
  for (int run = 0; run < 64; ++run)
    Enter(table, terminating[run], run);
  for (int i = 0; i < 27; ++i)
    Enter(table, makeup[i], (i + 1) * 64);
  for (int i = 0; i < 13; ++i)
    Enter(table, kExtendedMakeup[i], 1792 + i * 64);
  return table;
}

enum Mode : int16_t { kModePass, kModeHorizontal, kModeVertical0 = 10 };  // vertical: 10 + d

constexpr int kModeBits = 7;
using ModeTable = std::array<Entry, 1 << kModeBits>;

ModeTable MakeModeTable() {
  ModeTable table{};
  auto enter = [&](Code code, int value) {
    const int free_bits = kModeBits - code.length;
    for (int i = 0; i < (1 << free_bits); ++i)
      table[static_cast<size_t>((code.bits << free_bits) + i)] = {static_cast<int16_t>(value),
                                                                  code.length};
  };
  enter(kPass, kModePass);
  enter(kHorizontal, kModeHorizontal);
  for (int d = -3; d <= 3; ++d)
    enter(kVertical[d + 3], kModeVertical0 + d);
  return table;
}

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The next `bits` bits (at most 13; zeros past the end).
  uint32_t Peek(int bits) {
    if (count_ < kLookBits)
      Refill();
    return static_cast<uint32_t>(accumulator_ >> (64 - bits));
  }
  void Skip(int bits) {
    accumulator_ <<= bits;
    count_ -= bits;
  }
  // How many bits have been read.
  size_t Position() const { return at_ * 8 - static_cast<size_t>(count_); }
  // Past the end of the data (with a few bytes of slack for the last code).
  bool Overrun() const { return at_ > size_ + 8; }

 private:
  void Refill() {
    if (at_ + 8 <= size_) {
      // Eight bytes at once, as many as fit.
      uint64_t word = 0;
      for (int i = 0; i < 8; ++i)
        word = (word << 8) | data_[at_ + static_cast<size_t>(i)];
      accumulator_ |= word >> count_;
      at_ += static_cast<size_t>((63 - count_) >> 3);
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      accumulator_ |= static_cast<uint64_t>(at_ < size_ ? data_[at_] : 0) << (56 - count_);
      ++at_;
      count_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  uint64_t accumulator_ = 0;
  int count_ = 0;
};

// A run of one colour: make-up codes, then a terminating code. -1 when the
// bits are no run code.
inline int ReadRun(BitReader& reader, const Table& table) {
  const Entry& first = table[reader.Peek(kLookBits)];
  if (first.length != 0 && first.value < 64) {
    reader.Skip(first.length);
    return first.value;
  }
  int run = 0;
  for (;;) {
    const Entry& entry = table[reader.Peek(kLookBits)];
    if (entry.length == 0)
      return -1;
    reader.Skip(entry.length);
    run += entry.value;
    if (entry.value < 64)
      return run;
  }
}

// Writes the bits [from, to) of `data` again (zeros past its end).
void CopyBits(BitWriter::Sink& writer, const uint8_t* data, size_t size, size_t from, size_t to) {
  while (from < to) {
    const int length = static_cast<int>(std::min<size_t>(32, to - from));
    const size_t at = from >> 3;
    uint64_t word = 0;
    if (at + 8 <= size) {
      std::memcpy(&word, data + at, sizeof word);
      word = __builtin_bswap64(word);
    } else {
      for (size_t i = 0; i < 8; ++i)
        word = (word << 8) | (at + i < size ? data[at + i] : 0);
    }
    const auto bits = static_cast<uint32_t>((word << (from & 7)) >> (64 - length));
    writer.PutBits(bits, length);
    from += static_cast<size_t>(length);
  }
}

}  // namespace

bool G4Encoder::AddMovedG4(const uint8_t* data, size_t size, int width, int height, int left) {
  static const Table white = RunTable(kWhiteTerminating, kWhiteMakeup);
  static const Table black_runs = RunTable(kBlackTerminating, kBlackMakeup);
  static const ModeTable modes = MakeModeTable();
  if (width <= 0 || left < 0 || left + width > width_)
    return false;
  const int line = width_;
  // The page's row ends black: it turns white where the page ends, unless
  // the page reaches the end of the line.
  const int end = left + width < line ? left + width : -1;
  BitReader reader(data, size);
  // The page's own rows (changes where it has them), and ours on the line.
  std::vector<int> ref(static_cast<size_t>(width) + 4, width), cur(static_cast<size_t>(width) + 4);
  for (int y = 0; y < height; ++y) {
    // Each change of either row gives at most one mode and two runs.
    writer_->Reserve(static_cast<size_t>(2 * line + 8) * 8);
    BitWriter::Sink writer = writer_->Open();
    int count = 0;
    int a0 = -1;
    bool black = false;
    size_t ib = 0;
    // The page's bits are copied as they are while everything their codes
    // name lies inside the page: the line then holds the same changes, all
    // moved by `left` (a row's first run, from the line's start, grows by
    // `left`). The first row (whose reference on the line may be another
    // one) and the end of every row are coded from the changes.
    bool copying = y > 0;
    int rest_a0 = -1;
    bool rest_black = false;
    size_t rest_ia = 0, rest_ib = 0;
    size_t copy_from = reader.Position();
    auto stop_copying = [&](size_t at) {
      CopyBits(writer, data, size, copy_from, at);
      copying = false;
      rest_a0 = a0 < 0 ? -1 : a0 + left;
      rest_black = black;
      rest_ia = static_cast<size_t>(count);
      rest_ib = ib;
    };
    while (a0 < width) {
      const size_t at = reader.Position();
      const Entry& mode = modes[reader.Peek(kModeBits)];
      if (mode.length == 0 || reader.Overrun())
        return false;
      reader.Skip(mode.length);
      if (mode.value == kModeHorizontal) {
        const int run1 = ReadRun(reader, black ? black_runs : white);
        const int run2 = run1 < 0 ? -1 : ReadRun(reader, black ? white : black_runs);
        const int a1 = std::max(a0, 0) + run1, a2 = a1 + run2;
        // Runs are empty only at the row's start (a1) or end (a2).
        if (run2 < 0 || a2 > width || count + 2 > width || (a0 >= 0 && run1 == 0) ||
            (run2 == 0 && a1 < width))
          return false;
        if (copying && a2 < width) {
          if (a0 < 0) {
            // The first run starts at the line's start, `left` dots earlier.
            CopyBits(writer, data, size, copy_from, at);
            writer.Put(kHorizontal);
            PutRun(writer, run1 + left, black);
            PutRun(writer, run2, !black);
            copy_from = reader.Position();
          }
        } else if (copying) {
          stop_copying(at);
        }
        if (a1 < width)
          cur[static_cast<size_t>(count++)] = a1;
        if (a2 < width)
          cur[static_cast<size_t>(count++)] = a2;
        a0 = a2;
        continue;
      }
      while (ref[ib] <= a0)
        ++ib;
      const size_t b = ib + ((ib & 1) != static_cast<size_t>(black) ? 1 : 0);
      const int b1 = ref[b], b2 = ref[b + 1];
      if (mode.value == kModePass) {
        if (b2 >= width)
          return false;
        a0 = b2;
      } else {
        const int delta = mode.value - kModeVertical0;
        const int a1 = b1 + delta;
        if (a1 < std::max(a0, 0) + (a0 < 0 ? 0 : 1) || a1 > width || count + 1 > width)
          return false;
        if (copying && (a1 >= width || b1 >= width))
          stop_copying(at);
        if (a1 < width)
          cur[static_cast<size_t>(count++)] = a1;
        a0 = a1;
        black = !black;
      }
    }
    cur[static_cast<size_t>(count)] = cur[static_cast<size_t>(count) + 1] =
        cur[static_cast<size_t>(count) + 2] = width;
    int* moved = cur_.data();
    for (int i = 0; i < count; ++i)
      moved[i] = cur[static_cast<size_t>(i)] + left;
    int moved_count = count;
    if (count % 2 == 1 && end >= 0)
      moved[moved_count++] = end;
    moved[moved_count] = moved[moved_count + 1] = moved[moved_count + 2] = line;
    EncodeRest(writer, moved, ref_.data(), line, rest_a0, rest_black, rest_ia, rest_ib);
    writer_->Close(writer);
    ref_count_ = moved_count;
    std::swap(ref_, cur_);
    std::swap(ref, cur);
  }
  return true;
}

}  // namespace telquin::imaging

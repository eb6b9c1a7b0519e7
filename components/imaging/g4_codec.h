#pragma once
// CCITT Group 4 (ITU-T T.6): encoding of 1-bit rows, and moving a G4 page
// on a wider line without ever holding its dots.
// Our own encoder: a fax page is mostly white, and finding the changing
// dots a 32-bit word at a time makes the page path faster than encoding
// through libtiff, which looks at them a byte at a time.

#include <cstdint>
#include <memory>
#include <vector>

namespace telquin::imaging {

// Encodes `height` rows of `width` dots. Rows are Leptonica words (32 dots a
// word, the first dot in the top bit), `words_per_line` apart; a dot is black
// where its bit is 1, or where it is 0 when `black_is_zero`. Ends with the
// end-of-facsimile-block code.
std::vector<uint8_t> EncodeG4(const uint32_t* rows, int words_per_line, int width, int height,
                              bool black_is_zero);

class BitWriter;

// Encodes a page row by row from the places where each row changes colour:
// write the row's changes (ascending dot numbers, the first a change to
// black; the dot left of the row is white) into Row(), then AddRow(count).
class G4Encoder {
 public:
  // `room`: a buffer to write into (an earlier page's data, once written),
  // sparing a long fax a fresh allocation, and the heap's shrinking, a page.
  explicit G4Encoder(int width, std::vector<uint8_t> room = {});
  ~G4Encoder();
  G4Encoder(const G4Encoder&) = delete;
  G4Encoder& operator=(const G4Encoder&) = delete;

  int* Row();  // room for width + 4 changes
  void AddRow(int count);
  // A row given as dots (32 a word, the first in the top bit, 1 = black).
  void AddDots(const uint32_t* words);
  // Adds `height` rows of G4 data (MSB first, no uncompressed mode) of
  // `width` dots, moved `left` dots right on this encoder's line. A code that
  // means the same on the moved line is written again as it was read, so a
  // page is not decoded and then encoded: only the ends of its rows are.
  // False when the data is not G4 of that size (the rows added so far are
  // then not a page: drop the encoder).
  bool AddMovedG4(const uint8_t* data, size_t size, int width, int height, int left);
  // The data, ending with the end-of-facsimile-block code.
  std::vector<uint8_t> Finish();

 private:
  int width_;
  int ref_count_ = 0;
  std::vector<int> ref_, cur_;
  std::vector<uint8_t> out_;
  std::unique_ptr<BitWriter> writer_;
};

}  // namespace telquin::imaging

#pragma once
// CCITT Group 4 (ITU-T T.6) encoding of 1-bit rows.
// Our own encoder: a fax page is mostly white, and finding the changing
// dots a 32-bit word at a time makes the page path faster than encoding
// through libtiff, which looks at them a byte at a time.

#include <cstdint>
#include <vector>

namespace telquin::imaging {

// Encodes `height` rows of `width` dots. Rows are Leptonica words (32 dots a
// word, the first dot in the top bit), `words_per_line` apart; a dot is black
// where its bit is 1, or where it is 0 when `black_is_zero`. Ends with the
// end-of-facsimile-block code.
std::vector<uint8_t> EncodeG4(const uint32_t* rows, int words_per_line, int width, int height,
                              bool black_is_zero);

}  // namespace telquin::imaging

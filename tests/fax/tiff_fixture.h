#pragma once
// Page images for the fax tests, written and read with libtiff directly so
// the tests do not check the component with its own code.

#include <cstdint>
#include <string>
#include <vector>

namespace telquin::test {

struct Page {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> dots;  // 1 = black
  uint8_t At(int x, int y) const { return dots[static_cast<size_t>(y) * width + x]; }
};

// A page with a pattern that differs from page to page (boxes, lines and a
// page-number mark), so a lost, swapped or shifted page shows.
Page PatternPage(int width, int height, int seed);

enum class PageKind { kG4MinIsWhite, kMinIsBlack1Bit, kPalette1Bit, kGrey8 };

// Writes pages as a TIFF at `dpi` (0: no resolution tags).
void WritePages(const std::string& path, const std::vector<Page>& pages, double x_dpi, double y_dpi,
                PageKind kind = PageKind::kG4MinIsWhite);

// Every page of a TIFF as black/white dots, and its resolution.
struct ReadPage {
  Page page;
  float x_dpi = 0;
  float y_dpi = 0;
  uint16_t bits = 0;
  uint16_t photometric = 0;
  uint16_t compression = 0;
  bool has_palette = false;
};
std::vector<ReadPage> ReadPages(const std::string& path);

// How many dots differ between `page` and `fax` when `page` sits at column
// `left` and row `top` of `fax` (everything else below `top` must be
// white; rows above it are not compared).
long DifferentDots(const Page& page, const Page& fax, int left, int top = 0);

}  // namespace telquin::test

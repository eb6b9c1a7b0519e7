#pragma once
// Small PDF files for the tests, written object by object with a correct
// cross-reference table, so each test shows exactly what its file holds.

#include <string>
#include <vector>

namespace telquin::test {

// A black box on a page, in points from the page's bottom-left corner.
struct PdfBox {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PdfPage {
  double width = 612;  // points (letter)
  double height = 792;
  int rotate = 0;             // the page's /Rotate
  std::vector<PdfBox> boxes;  // black boxes
  std::string content;        // more content operators, after the boxes
};

// A PDF of those pages; `compress` deflates the content streams.
std::string MakePdf(const std::vector<PdfPage>& pages, bool compress = false);

// One page whose content saves the graphics state `count` times (deflated:
// a few kilobytes that a reader needs gigabytes of memory for).
std::string MakeStateBomb(long count);
// One page that draws a form that draws the next one ten times, `depth`
// forms deep: 10^depth fills from a file of a few kilobytes.
std::string MakeFormBomb(int depth);

}  // namespace telquin::test

#pragma once
// The pages of a fax as pictures: a job's page file, a fax file, a received
// image (TIFF, every page) or a PDF (drawn as it would be faxed). Pages are
// read one at a time, so a long fax costs the memory of one page. Pages
// whose dots are not square (a fax at 204 x 98 dpi) are stretched to look
// as on paper.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace telquin {

struct PageImage {
  int width = 0;  // dots
  int height = 0;
  int x_dpi = 0;  // resolution of the picture, after stretching (0: unknown)
  int y_dpi = 0;
  std::vector<uint8_t> grey;  // width x height, 0 black .. 255 white
};

class PageImages {
 public:
  virtual ~PageImages() = default;
  virtual const std::string& Path() const = 0;
  virtual int PageCount() const = 0;
  // Page `index` (0-based). Failures raise AppError naming the page and file.
  virtual PageImage Page(int index) = 0;
};

// Opens a TIFF or a PDF, by its content. Missing: 53; not a TIFF or PDF, or
// damaged: 31002 (or the PDF errors of pdf_document.h).
std::unique_ptr<PageImages> OpenPageImages(const std::string& path);

// Writes a page as a PNG file (1-bit when it is black and white only).
void WritePng(const PageImage& page, const std::string& path);

}  // namespace telquin

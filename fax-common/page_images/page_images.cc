/*
 * Opens a TIFF or PDF file as a set of pages, delivers each page as one grey byte per dot, and
 * writes such a page as a PNG file. OpenPageImages checks the path and chooses the reader; Page
 * then decodes the requested page anew on every call, as no page is kept. TIFF pages go through
 * RGBA, a weighted grey and a stretch to square dots, while PDF pages are rendered by their
 * document and copied row by row. Failures found here are thrown as AppError.
 */
#include "page_images.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "app_error.h"
#include "image_control.h"
#include "pdf_document.h"

namespace telquin {
namespace {

// Largest page read: 32767 dots a side and 64 million dots.
constexpr int kMaxSide = 32767;
constexpr int64_t kMaxDots = int64_t{64} << 20;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

void CheckFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    throw AppError(kFileNotFound, "File not found: " + Quoted(path));
  // Asked before either reader opens the path, since opening a FIFO could block.
  if (!S_ISREG(info.st_mode))
    throw AppError(kImageUnreadable, Quoted(path) + " is not a plain file");
}

// Stretches rows so that the dots look square (a standard-resolution fax
// has rows twice as tall as its dots are wide).
PageImage Squared(PageImage page) {
  if (page.x_dpi <= 0 || page.y_dpi <= 0 || page.x_dpi == page.y_dpi)
    return page;
  // The width stays and the height follows the ratio: 1100 rows at 204 x 98 dpi become 1100 * 204
  // / 98 = 2290 rows.
  const int height = static_cast<int>(std::lround(double(page.height) * page.x_dpi / page.y_dpi));
  // A result outside the limits leaves the page unstretched, with its two resolutions still
  // different.
  if (height <= 0 || height > kMaxSide)
    return page;
  PageImage out;
  out.width = page.width;
  out.height = height;
  out.x_dpi = out.y_dpi = page.x_dpi;
  out.grey.resize(size_t(out.width) * height);
  for (int y = 0; y < height; ++y) {
    // Picks the nearest source row at or above, without blending, so black and white stay pure.
    // With 1100 rows stretched to 2290, rows 0 to 2 come from row 0 and row 3 from row 1.
    const int from = std::min(page.height - 1, int(int64_t(y) * page.height / height));
    std::memcpy(&out.grey[size_t(y) * out.width], &page.grey[size_t(from) * page.width],
                size_t(page.width));
  }
  return out;
}

// Owns the libtiff handle. Page moves the handle's current directory, so pages may be asked for in
// any order, but one object must not be used by two threads at once.
class TiffPages final : public PageImages {
 public:
  explicit TiffPages(std::string path) : path_(std::move(path)) {
    // These handlers belong to the whole process, not to this file: libtiff's own messages go
    // silent everywhere, and failures show only in return values.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    tiff_ = TIFFOpen(path_.c_str(), "r");
    if (tiff_ == nullptr)
      throw AppError(kImageUnreadable, Quoted(path_) + " is not a TIFF file or is damaged");
    count_ = TIFFNumberOfDirectories(tiff_);
    if (count_ <= 0) {
      // The destructor does not run when the constructor throws, so the handle is closed here.
      TIFFClose(tiff_);
      throw AppError(kImageUnreadable, Quoted(path_) + " has no pages");
    }
  }
  ~TiffPages() override { TIFFClose(tiff_); }

  const std::string& Path() const override { return path_; }
  int PageCount() const override { return count_; }

  PageImage Page(int index) override {
    const std::string which = "page " + std::to_string(index + 1) + " of " + Quoted(path_);
    if (index < 0 || index >= count_)
      throw AppError(kSubscriptOutOfRange, "Subscript out of range: " + which + ", which has " +
                                               std::to_string(count_) + " pages");
    if (!TIFFSetDirectory(tiff_, static_cast<tdir_t>(index)))
      throw AppError(kImageUnreadable, which + " cannot be read");
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    // Both limits are needed: two sides of 32767 would pass the first but make over a thousand
    // million dots. They come before the allocation, which takes 4 bytes a dot, up to 256 MB.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        int64_t{width} * height > kMaxDots)
      throw AppError(kImageUnreadable, which + " has an unusable size of " + std::to_string(width) +
                                           " x " + std::to_string(height));
    std::vector<uint32_t> rgba(size_t{width} * height);
    // Row 0 must be the top row, while libtiff's plain call starts at the bottom. The final 0 lets
    // decoding go on past bad data where it can.
    if (!TIFFReadRGBAImageOriented(tiff_, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0))
      throw AppError(kImageUnreadable, which + " cannot be decoded");
    PageImage page;
    page.width = static_cast<int>(width);
    page.height = static_cast<int>(height);
    float x_dpi = 0, y_dpi = 0;
    if (TIFFGetField(tiff_, TIFFTAG_XRESOLUTION, &x_dpi) &&
        TIFFGetField(tiff_, TIFFTAG_YRESOLUTION, &y_dpi)) {
      uint16_t unit = RESUNIT_INCH;
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_RESOLUTIONUNIT, &unit);
      // Dots per centimetre become dots per inch: 77 gives 195.58, rounded to 196. Any other unit
      // is taken as inches.
      const float scale = unit == RESUNIT_CENTIMETER ? 2.54f : 1.0f;
      page.x_dpi = static_cast<int>(std::lround(x_dpi * scale));
      page.y_dpi = static_cast<int>(std::lround(y_dpi * scale));
    }
    page.grey.resize(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) {
      const uint32_t c = rgba[i];
      // The weights add up to 1000 and the 500 rounds, so white stays exactly 255 and black 0.
      // WritePng relies on that to choose a 1-bit image.
      page.grey[i] = static_cast<uint8_t>(
          (TIFFGetR(c) * 299 + TIFFGetG(c) * 587 + TIFFGetB(c) * 114 + 500) / 1000);
    }
    return Squared(std::move(page));
  }

 private:
  std::string path_;
  TIFF* tiff_ = nullptr;
  int count_ = 0;
};

class PdfPages final : public PageImages {
 public:
  explicit PdfPages(const std::string& path) : document_(OpenPdfDocument(path)) {}
  const std::string& Path() const override { return document_->Path(); }
  int PageCount() const override { return document_->PageCount(); }
  PageImage Page(int index) override {
    const ImageHandle image = document_->RenderPage(index);
    PageImage page;
    page.width = image->Width();
    page.height = image->Height();
    page.x_dpi = image->XRes();
    page.y_dpi = image->YRes();
    page.grey.resize(size_t(page.width) * page.height);
    std::vector<uint32_t> row(size_t(page.width));
    for (int y = 0; y < page.height; ++y) {
      image->ReadRow(y, row.data());
      // Only the lowest byte of each dot is kept, so colours are not weighed as they are for TIFF
      // pages.
      for (int x = 0; x < page.width; ++x)
        page.grey[size_t(y) * page.width + x] = static_cast<uint8_t>(row[size_t(x)] & 0xFF);
    }
    return page;
  }

 private:
  std::unique_ptr<PdfDocument> document_;
};

}  // namespace

// Whatever is not recognised as a PDF is tried as a TIFF, so a file of another kind fails with the
// TIFF message.
std::unique_ptr<PageImages> OpenPageImages(const std::string& path) {
  CheckFile(path);
  if (IsPdfFile(path))
    return std::make_unique<PdfPages>(path);
  return std::make_unique<TiffPages>(path);
}

void WritePng(const PageImage& page, const std::string& path) {
  bool two_colours = true;
  // A single dot of another grey makes the whole page 8-bit.
  for (uint8_t value : page.grey)
    if (value != 0 && value != 255) {
      two_colours = false;
      break;
    }
  // pixCreate clears the image, so a 1-bit page starts white and only its black dots need setting.
  PIX* pix = pixCreate(page.width, page.height, two_colours ? 1 : 8);
  if (pix == nullptr)
    throw AppError(7, "Out of memory: a page of " + std::to_string(page.width) + " x " +
                          std::to_string(page.height) + " dots for " + Quoted(path));
  for (int y = 0; y < page.height; ++y) {
    // Rows are padded to whole 32-bit words: 1700 dots of 1 bit take 54 words, so the step is the
    // word count, not the width.
    l_uint32* line = pixGetData(pix) + y * pixGetWpl(pix);
    const uint8_t* grey = &page.grey[size_t(y) * page.width];
    for (int x = 0; x < page.width; ++x) {
      if (two_colours) {
        if (grey[x] == 0)
          SET_DATA_BIT(line, x);  // 1 is black in a 1-bit Leptonica image
      } else {
        SET_DATA_BYTE(line, x, grey[x]);
      }
    }
  }
  if (page.x_dpi > 0)
    pixSetResolution(pix, page.x_dpi, page.y_dpi);
  // Silences Leptonica for the whole process; the result of pixWrite still tells of a failure.
  setMsgSeverity(L_SEVERITY_NONE);
  const int failed = pixWrite(path.c_str(), pix, IFF_PNG);
  // Released before the check, so that the throw does not leak the image.
  pixDestroy(&pix);
  if (failed != 0)
    throw AppError(kPathFileAccessError, "Path/File access error: cannot write " + Quoted(path));
}

}  // namespace telquin

/*
 * Turns each directory of a TIFF into one PDF page, moving its coded strips across one at a time.
 * Both WriteFaxPdf forms obtain a stream and pass it to WritePdf, which reads through libtiff and
 * writes through PdfOut, front to back without seeking. NewObject reserves an object number,
 * BeginObject notes the byte offset where that object starts, and Finish writes the offsets as the
 * cross-reference table. Finish therefore comes last, once each reserved number has been begun.
 * Failures leave as AppError.
 */
#include "fax_pdf.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app_error.h"

namespace telquin {
namespace {

constexpr long kNotG4 = 31002;  // the image control's "not an image it reads"

// Fax pages without a resolution tag are taken as fine fax resolution.
constexpr double kDefaultXDpi = 204;
constexpr double kDefaultYDpi = 196;

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Appends to the file and counts the offset of every object for the xref.
class PdfOut {
 public:
  PdfOut(const std::string& path, FILE* file) : path_(path), file_(file) {
    if (file_ == nullptr)
      Fail();
  }
  // Closes the stream when an exception cuts the work short; the partly written file stays where
  // it is.
  ~PdfOut() {
    if (file_ != nullptr)
      std::fclose(file_);
  }
  PdfOut(const PdfOut&) = delete;
  PdfOut& operator=(const PdfOut&) = delete;

  // Numbers start at 1, since entry 0 of the table is the fixed free entry. The offset stays 0
  // until BeginObject, so an object can be referred to before it is written.
  int NewObject() {
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size());
  }
  void BeginObject(int number) {
    offsets_[static_cast<size_t>(number - 1)] = written_;
    Printf("%d 0 obj\n", number);
  }
  // The member's hidden this is argument 1, hence 2 and 3 in the format check. Output has to go
  // through Printf or Write, because written_ is what the offsets are taken from.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(file_, format, args);
    va_end(args);
    if (n < 0)
      Fail();
    written_ += n;
  }
  void Write(const void* data, size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size)
      Fail();
    written_ += static_cast<long>(size);
  }
  void Finish(int catalog) {
    const long xref = written_;
    // A table entry is exactly 20 bytes, which is why a space precedes each line feed: readers
    // find an entry by multiplying its number. The count is one more than the objects because of
    // entry 0.
    Printf("xref\n0 %zu\n0000000000 65535 f \n", offsets_.size() + 1);
    for (long offset : offsets_)
      Printf("%010ld 00000 n \n", offset);
    Printf("trailer\n<< /Size %zu /Root %d 0 R >>\nstartxref\n%ld\n%%%%EOF\n", offsets_.size() + 1,
           catalog, xref);
    // Durability is the publisher's: it syncs before it renames.
    if (std::fflush(file_) != 0)
      Fail();
    FILE* file = file_;
    // Cleared before fclose, so that the destructor does not close the stream a second time when
    // Fail throws.
    file_ = nullptr;
    if (std::fclose(file) != 0)
      Fail();
  }

 private:
  [[noreturn]] void Fail() {
    throw AppError(kPathFileAccessError, "cannot write the PDF " + path_ + ": " + strerror(errno));
  }

  std::string path_;
  FILE* file_;
  long written_ = 0;
  std::vector<long> offsets_;
};

// Fixed notation, because PDF numbers have no exponent form. A width of 1728 dots at 204 dpi is
// 1728 * 72 / 204 points and gives "609.882".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

int WritePdf(const std::string& tiff_path, FILE* file, const std::string& pdf_path) {
  if (access(tiff_path.c_str(), F_OK) != 0)
    throw AppError(kFileNotFound, "File not found: " + tiff_path);
  // These handlers belong to the whole process, so libtiff's own messages stay off after the
  // return as well.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(tiff_path.c_str(), "r"));
  if (!tiff)
    throw AppError(kNotG4, "cannot read the fax image " + tiff_path + ": not a TIFF file");

  PdfOut out(pdf_path, file);
  out.Printf("%%PDF-1.4\n%%\xe2\xe3\xcf\xd3\n");
  const int catalog = out.NewObject();
  // Reserved now because each page names it as its parent, but written after the loop, when the
  // page count and the list of pages are known.
  const int pages = out.NewObject();
  std::vector<int> page_objects;
  std::vector<unsigned char> strip;
  int page = 0;
  do {
    ++page;
    auto bad_page = [&](const std::string& why) {
      return AppError(kNotG4, "cannot copy page " + std::to_string(page) + " of " + tiff_path +
                                  " into a PDF: " + why);
    };
    uint32_t width = 0, length = 0, rows_per_strip = 0;
    uint16_t compression = 0, bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t fill_order = FILLORDER_MSB2LSB, unit = RESUNIT_INCH;
    float x_res = 0, y_res = 0;
    TIFF* t = tiff.get();
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill_order);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (compression != COMPRESSION_CCITTFAX4)
      throw bad_page("it is not Group 4 coded (compression " + std::to_string(compression) + ")");
    if (bits != 1 || samples != 1)
      throw bad_page("it is not a two-colour page");
    if (width == 0 || length == 0 || TIFFIsTiled(t))
      throw bad_page("it has no strips of rows");
    double x_dpi = TIFFGetField(t, TIFFTAG_XRESOLUTION, &x_res) && x_res > 0 ? x_res : 0;
    double y_dpi = TIFFGetField(t, TIFFTAG_YRESOLUTION, &y_res) && y_res > 0 ? y_res : 0;
    if (unit == RESUNIT_CENTIMETER) {
      x_dpi *= 2.54;
      y_dpi *= 2.54;
    }
    // One missing value replaces both, so a known resolution is never paired with a default for
    // the other direction.
    if (x_dpi <= 0 || y_dpi <= 0) {
      x_dpi = kDefaultXDpi;
      y_dpi = kDefaultYDpi;
    }
    // Without the tag libtiff supplies the largest 32-bit value, meaning a single strip; it is cut
    // down to the page length here.
    if (rows_per_strip == 0 || rows_per_strip > length)
      rows_per_strip = length;
    const double width_pt = width * 72.0 / x_dpi;
    const double height_pt = length * 72.0 / y_dpi;
    // Each strip is coded on its own (a G4 strip starts from a white line),
    // so each becomes its own image, placed where its rows are.
    const tstrip_t strips = TIFFNumberOfStrips(t);
    std::string content;
    std::vector<int> images;
    for (tstrip_t s = 0; s < strips; ++s) {
      const uint32_t first_row = s * rows_per_strip;
      // Strips beyond the page length are ignored; going on would make the unsigned length -
      // first_row wrap round.
      if (first_row >= length)
        break;
      const uint32_t rows = std::min(rows_per_strip, length - first_row);
      const tmsize_t raw_size = TIFFRawStripSize(t, s);
      if (raw_size <= 0)
        throw bad_page("strip " + std::to_string(s) + " has no data");
      strip.resize(static_cast<size_t>(raw_size));
      const tmsize_t got = TIFFReadRawStrip(t, s, strip.data(), raw_size);
      if (got <= 0)
        throw bad_page("strip " + std::to_string(s) + " cannot be read");
      // PDF reads coded bits most significant first.
      if (fill_order == FILLORDER_LSB2MSB)
        TIFFReverseBits(strip.data(), got);
      const int image = out.NewObject();
      images.push_back(image);
      out.BeginObject(image);
      // /Length is the count actually read, not the size asked for. The decoder yields 0 for
      // black, which suits min-is-white pages; for min-is-black ones /Decode [1 0] swaps the two
      // colours.
      out.Printf(
          "<< /Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace /DeviceGray "
          "/BitsPerComponent 1%s /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns %u "
          "/Rows %u >> /Length %ld >>\nstream\n",
          width, rows, photometric == PHOTOMETRIC_MINISBLACK ? " /Decode [1 0]" : "", width, rows,
          static_cast<long>(got));
      out.Write(strip.data(), static_cast<size_t>(got));
      out.Printf("\nendstream\nendobj\n");
      const double strip_pt = rows * 72.0 / y_dpi;
      // PDF measures upwards from the bottom edge, TIFF rows run downwards. With 2156 rows at 196
      // dpi the page is 792 points high; a first strip of 980 rows is 360 points high and sits at
      // 432, and the last one ends at 0.
      const double bottom_pt = height_pt - (first_row + rows) * 72.0 / y_dpi;
      content += "q " + Number(width_pt) + " 0 0 " + Number(strip_pt) + " 0 " + Number(bottom_pt) +
                 " cm /I" + std::to_string(images.size()) + " Do Q\n";
    }
    const int contents = out.NewObject();
    out.BeginObject(contents);
    // The content ends with a line feed after its last "Q", so endstream starts on a line of its
    // own.
    out.Printf("<< /Length %zu >>\nstream\n%sendstream\nendobj\n", content.size(), content.c_str());
    const int page_object = out.NewObject();
    page_objects.push_back(page_object);
    out.BeginObject(page_object);
    out.Printf("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %s %s] /Resources << /XObject << ",
               pages, Number(width_pt).c_str(), Number(height_pt).c_str());
    // The names count from 1, as in the content, where images.size() was read after the strip's
    // push_back.
    for (size_t i = 0; i < images.size(); ++i)
      out.Printf("/I%zu %d 0 R ", i + 1, images[i]);
    out.Printf(">> >> /Contents %d 0 R >>\nendobj\n", contents);
  } while (TIFFReadDirectory(tiff.get()));

  out.BeginObject(pages);
  out.Printf("<< /Type /Pages /Count %zu /Kids [", page_objects.size());
  for (int object : page_objects)
    out.Printf(" %d 0 R", object);
  out.Printf(" ] >>\nendobj\n");
  out.BeginObject(catalog);
  out.Printf("<< /Type /Catalog /Pages %d 0 R >>\nendobj\n", pages);
  out.Finish(catalog);
  return page;
}

}  // namespace

int WriteFaxPdf(const std::string& tiff_path, const std::string& pdf_path) {
  // Checked before fopen, which would otherwise create or empty the PDF for a TIFF that does not
  // exist.
  if (access(tiff_path.c_str(), F_OK) != 0)
    throw AppError(kFileNotFound, "File not found: " + tiff_path);
  return WritePdf(tiff_path, std::fopen(pdf_path.c_str(), "wb"), pdf_path);
}

int WriteFaxPdf(const std::string& tiff_path, int fd, const std::string& shown) {
  // The stream gets a duplicate, so closing it leaves the caller's descriptor open. Both share one
  // file position and fdopen does not truncate, so the descriptor must stand at the start of an
  // empty file for the offsets to hold.
  const int copy = dup(fd);
  FILE* file = copy >= 0 ? fdopen(copy, "wb") : nullptr;
  // Without a stream nothing else would close the duplicate. The null stream then makes PdfOut's
  // constructor report the write failure.
  if (file == nullptr && copy >= 0)
    close(copy);
  return WritePdf(tiff_path, file, shown);
}

}  // namespace telquin

#pragma once
// PDF documents as fax pages, from the image control's library: each page
// drawn at 200 dpi, turned when it is landscape, scaled down to the fax
// width when it is wider, and brought to 1 bit (text and lines solid, grey
// areas and photos as an ordered dither).
//
// A PDF is outside input. It is read by a separate process that holds
// nothing of the caller (no open files besides the PDF, no settings, no
// logs), runs nothing the PDF contains (no scripts, no actions, no links
// are followed), and is bounded in time per page and in memory; a page
// that exceeds a bound ends that process and fails with kPdfLimit.

#include <memory>
#include <string>

#include "image_control.h"

namespace telquin {

// Errors of a PDF. All but kPdfRendererFailed are properties of the file
// itself: reading it again gives the same failure.
enum PdfErrorNumber : long {
  kPdfDamaged = 31020,         // not a PDF, cut short, or a page cannot be read
  kPdfEncrypted = 31021,       // a password is needed to open it
  kPdfTooLarge = 31022,        // the file, its page count or a page size is over the limit
  kPdfLimit = 31023,           // a page needs more time or memory than allowed
  kPdfRendererFailed = 31024,  // the reading process could not be started
};

// True for the errors above that belong to the file (retrying cannot help).
inline bool IsPdfContentError(long number) {
  return number >= kPdfDamaged && number <= kPdfLimit;
}

struct PdfLimits {
  double page_seconds = 30;            // wall time to open the file or draw one page
  long long memory_bytes = 768 << 20;  // memory the reading process may add
  long long file_bytes = 256 << 20;
  int max_pages = 2000;
  double max_side_inches = 17;  // A3 and tabloid pass; posters do not
  // From the environment: TELQUIN_PDF_PAGE_SECONDS and TELQUIN_PDF_MEMORY_MB
  // override the first two (tests and benches use them).
  static PdfLimits FromEnvironment();
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual const std::string& Path() const = 0;
  virtual int PageCount() const = 0;
  // Page `index` (0-based) as a 1-bit image at 200 x 200 dpi, black where
  // the page has ink. Errors name the page and the file.
  virtual ImageHandle RenderPage(int index) = 0;
};

// Opens a PDF (a plain file; a symbolic link as the last part of the path
// is refused) and starts its reading process. Missing: error 53;
// otherwise the errors above, each naming the file.
std::unique_ptr<PdfDocument> OpenPdfDocument(
    const std::string& path, const PdfLimits& limits = PdfLimits::FromEnvironment());

// The same for a file already open on `fd` (the caller keeps its own
// descriptor); `path` names it in errors.
std::unique_ptr<PdfDocument> OpenPdfDocument(
    int fd, const std::string& path, const PdfLimits& limits = PdfLimits::FromEnvironment());

// True when the file starts like a PDF ("%PDF-" within its first 1024
// bytes). A file that cannot be read is not a PDF here.
bool IsPdfFile(const std::string& path);
bool IsPdfFile(int fd);

}  // namespace telquin

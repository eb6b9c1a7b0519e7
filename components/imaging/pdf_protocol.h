#pragma once
// What the PDF reading process and its parent say to each other over two
// pipes. The parent asks for a page by its index (int32); the process
// answers every request, and the opening, with a PdfReply, then the
// description (text_length bytes), then for a page its dots: height rows of
// words_per_line Leptonica words (the first dot in the top bit, 1 white).

#include <cstdint>

#include "pdf_document.h"

namespace telquin::imaging {

struct PdfReply {
  int32_t number = 0;  // 0, or the error number (PdfErrorNumber)
  int32_t pages = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t words_per_line = 0;
  int32_t text_length = 0;
};

// The fax page width at 200 dpi (8.5 inches): wider pages are scaled down.
inline constexpr int kPdfPageWidth = 1700;
inline constexpr int kPdfResolution = 200;

// The reading process: maps the PDF open on `pdf_fd`, answers the opening,
// then page requests from `requests` until they end. Returns the exit status.
int RunPdfReader(int pdf_fd, int requests, int replies, const PdfLimits& limits);

}  // namespace telquin::imaging

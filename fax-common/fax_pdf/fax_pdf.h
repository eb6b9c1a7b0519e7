#pragma once
// A PDF of a fax's pages made without decoding them: each page's Group 4
// data goes into the PDF as it is (/CCITTFaxDecode, /K -1), and the page's
// size comes from its own resolution, so a standard-resolution page
// (204 x 98 dpi) is not stretched. One page in memory at a time.

#include <string>

namespace telquin {

// Writes `pdf_path` (created or replaced in place; callers that publish it
// write a temporary name, sync it and rename) from the G4 TIFF `tiff_path`; returns
// the page count. A page that is not 1-bit Group 4 fails with AppError
// 31002 naming the page; a missing file 53; a write failure 75.
int WriteFaxPdf(const std::string& tiff_path, const std::string& pdf_path);
// The same into an open file (the descriptor stays open; `shown` names it
// in messages).
int WriteFaxPdf(const std::string& tiff_path, int fd, const std::string& shown);

}  // namespace telquin

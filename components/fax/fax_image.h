#pragma once
// Fax files: pages turned into what T.4 can send (1-bit, 1728 dots wide, a
// fax resolution recorded, G4), the check the fax engine makes of them, and
// the banner strip drawn above every page.

#include <cstdint>
#include <string>
#include <vector>

namespace telquin::fax {

inline constexpr int kFaxWidth = 1728;  // T.4: dots per line on an A4/letter fax

// A two-colour page, one byte per dot (1 = black).
struct Bitmap {
  int width = 0;
  int height = 0;
  double x_dpi = 0;
  double y_dpi = 0;
  std::vector<uint8_t> dots;
  uint8_t At(int x, int y) const { return dots[static_cast<size_t>(y) * width + x]; }
};

// Reads every page of a TIFF (any kind libtiff knows); errors name the file.
std::vector<Bitmap> ReadTiffPages(const std::string& path);

// The pages of a TIFF up to the first that does not read whole (none when
// the file does not open): what a writer cut off had finished.
std::vector<Bitmap> ReadWholeTiffPages(const std::string& path);

// Writes pages as a fax file (G4, MINISWHITE, no palette, page numbers),
// through a temporary file renamed over `path`.
void WriteFaxFile(const std::string& path, const std::vector<Bitmap>& pages);

// Puts the finished file `part` on disk and renames it to `image` (its
// folder synced too), so nobody who finds the image ever reads a half-written
// one. False, with errno set, when it could not.
bool PublishFile(const std::string& part, const std::string& image);

// One page made ready for T.4: padded (centred) or scaled to 1728 dots,
// rows resampled to a fax resolution when the page has another one.
Bitmap NormalizePage(const Bitmap& page);

// Page TIFF -> fax file. Nothing is written unless every page is readable.
void ImportPageFile(const std::string& fax_file, const std::string& page_file);

// The most line time a call of the fax file can need, in seconds: every page
// at the slowest speed a call falls back to, as the file's longest page
// would take it, plus the protocol around the pages, with a margin (and never
// less than half an hour). A call that has not ended by then never will.
double CallLineLimit(const std::string& fax_file);

// Asks the fax engine whether it would send the file; returns its page
// count, raises kFaxFileError otherwise.
int CheckFaxFile(const std::string& fax_file);

// What the banner's %-codes stand for.
struct BannerFields {
  std::string station_id, user_fax, user_name, user_company;
  int64_t when = 0;  // time of transmission
};

// The banner text of one page (codes expanded, still with its '|').
std::string ExpandBanner(const std::string& format, const BannerFields& fields, int page,
                         int pages);

// Adds a strip of `height` dots with `text` above the page ('|' splits the
// text into left, centre and right parts).
Bitmap AddBannerStrip(const Bitmap& page, const std::string& text, int height);

// Writes `fax_file` to `out` with a banner strip of `height` dots above every
// page, its text `format` expanded for that page; one page at a time.
void WriteBannerFaxFile(const std::string& out, const std::string& fax_file,
                        const std::string& format, const BannerFields& fields, int height);

}  // namespace telquin::fax

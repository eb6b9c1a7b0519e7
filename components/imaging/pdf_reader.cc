// The PDF reading process: poppler draws each page in its 1-bit mode, where
// text, lines and solid fills are drawn without anti-aliasing (crisp at fax
// resolution) and everything grey (photos, shading, tints) goes through an
// ordered dither screen.
//
// Poppler's own classes (PDFDoc, SplashOutputDev), not its C++ wrapper: one
// output device for the whole document keeps its font engine and glyph
// cache from page to page, and the dots come straight from its bitmap.
// These classes have no stable interface; this is written against poppler
// 22.12 as Debian 12 ships it (libpoppler126).
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Error.h>
#include <GfxFont.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <Stream.h>
#include <splash/Splash.h>
#include <splash/SplashBitmap.h>
#include <splash/SplashClip.h>
#include <splash/SplashFont.h>
#include <splash/SplashGlyphBitmap.h>
#include <splash/SplashMath.h>
#include <splash/SplashPath.h>
#include <splash/SplashPattern.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pdf_fax_device.h"
#include "pdf_protocol.h"

namespace telquin::imaging {
namespace {

// The last complaint of poppler, for the error texts.
std::string last_message;

void KeepMessage(ErrorCategory, Goffset position, const char* message) {
  last_message = position >= 0 ? "error (" + std::to_string(position) + "): " + message
                               : std::string("error: ") + message;
}

std::string WithReason(std::string text) {
  if (!last_message.empty())
    text += " (" + last_message + ")";
  return text;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Reply(int fd, PdfReply reply, const std::string& text) {
  reply.text_length = static_cast<int32_t>(text.size());
  return WriteAll(fd, &reply, sizeof reply) && WriteAll(fd, text.data(), text.size());
}

bool Fail(int fd, long number, const std::string& text) {
  PdfReply reply;
  reply.number = static_cast<int32_t>(number);
  return Reply(fd, reply, text);
}

std::string Inches(double points) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", points / 72);
  return text;
}

SplashColor kPaper = {0xFF, 0xFF, 0xFF, 0xFF};

// Puts the black dots of a 1-bit glyph (w x h) on a 1-bit page, its top-left
// dot at (left, top), all of it on the page. Glyph rows are whole bytes, the
// first dot in the top bit; on the page a 0 bit is black.
void StampRows(const uint8_t* source, int w, int h, int left, int top, SplashBitmap* page) {
  const int source_bytes = (w + 7) / 8;
  const int shift = left & 7;
  const size_t row_size = static_cast<size_t>(page->getRowSize());
  uint8_t* row = page->getDataPtr() + static_cast<size_t>(top) * row_size + (left >> 3);
  if (source_bytes <= 3 && static_cast<size_t>(left >> 3) + 4 <= row_size) {
    // Text sizes: a glyph row shifted into place fits in one 32-bit word.
    const uint32_t keep = ~uint32_t{0} << (32 - w);
    for (int yy = 0; yy < h; ++yy, row += row_size, source += source_bytes) {
      uint32_t ink = uint32_t{source[0]} << 24;
      if (source_bytes > 1)
        ink |= uint32_t{source[1]} << 16;
      if (source_bytes > 2)
        ink |= uint32_t{source[2]} << 8;
      ink &= keep;
      if (ink == 0)
        continue;
      uint32_t dots;
      std::memcpy(&dots, row, sizeof dots);
      dots = __builtin_bswap32(__builtin_bswap32(dots) & ~(ink >> shift));
      std::memcpy(row, &dots, sizeof dots);
    }
    return;
  }
  const uint8_t last_mask = static_cast<uint8_t>(0xFF00 >> (((w - 1) & 7) + 1));
  for (int yy = 0; yy < h; ++yy, row += row_size, source += source_bytes) {
    for (int i = 0; i < source_bytes; ++i) {
      const unsigned ink = i == source_bytes - 1 ? source[i] & last_mask : source[i];
      if (ink == 0)
        continue;
      row[i] &= static_cast<uint8_t>(~(ink >> shift));
      const auto spill = static_cast<uint8_t>(ink << (8 - shift));
      if (shift != 0 && spill != 0)
        row[i + 1] &= static_cast<uint8_t>(~spill);
    }
  }
}

}  // namespace

// Splash draws a glyph dot by dot through its general pipeline, which is
// most of the time a page of text takes. Plain black text on the page
// itself is stamped here from the same glyph bitmaps, a byte at a time, to
// the same dots; anything else (colour, transparency, soft masks, patterns,
// clipping through the glyph, glyphs over the page's edge) goes to Splash.
// Hairlines stay one dot wide instead of vanishing (splashThinLineSolid).
// No hinting: at 200 dpi in 1 bit, hinted glyphs came out heavier than the
// unhinted ones of pdftoppm and Ghostscript (TrueType text by some 2-3 % of
// its ink), unhinted ones match them.
FaxOutputDev::FaxOutputDev()
    : SplashOutputDev(splashModeMono1, 4, false, kPaper, true, splashThinLineSolid) {
  setFontAntialias(false);
  setVectorAntialias(false);
  setFreeTypeHinting(false, false);
}

FaxOutputDev::~FaxOutputDev() = default;

void FaxOutputDev::startPage(int page, GfxState* state, XRef* xref) {
  SplashOutputDev::startPage(page, state, xref);
  page_bitmap_ = getBitmap();
  font_stale_ = true;
}

// Wherever SplashOutputDev looks up its font again, so does the stamping.
void FaxOutputDev::restoreState(GfxState* state) {
  font_stale_ = true;
  SplashOutputDev::restoreState(state);
}

void FaxOutputDev::updateAll(GfxState* state) {
  font_stale_ = true;
  SplashOutputDev::updateAll(state);
}

void FaxOutputDev::updateFont(GfxState* state) {
  font_stale_ = true;
  SplashOutputDev::updateFont(state);
}

bool FaxOutputDev::beginType3Char(GfxState* state, double x, double y, double dx, double dy,
                                  CharCode code, const Unicode* u, int uLen) {
  font_stale_ = true;
  return SplashOutputDev::beginType3Char(state, x, y, dx, dy, code, u, uLen);
}

void FaxOutputDev::endType3Char(GfxState* state) {
  font_stale_ = true;
  SplashOutputDev::endType3Char(state);
}

void FaxOutputDev::drawChar(GfxState* state, double x, double y, double dx, double dy,
                            double originX, double originY, CharCode code, int nBytes,
                            const Unicode* u, int uLen) {
  if (!quick_ || !StampGlyph(state, x - originX, y - originY, code))
    SplashOutputDev::drawChar(state, x, y, dx, dy, originX, originY, code, nBytes, u, uLen);
}

bool FaxOutputDev::PlainOnPage(GfxState* state, uint8_t* grey) {
  Splash* splash = getSplash();
  if (splash == nullptr || splash->getBitmap() != page_bitmap_ || page_bitmap_ == nullptr ||
      page_bitmap_->getMode() != splashModeMono1 || splash->getSoftMask() != nullptr ||
      splash->getInNonIsolatedGroup() || splash->getFillAlpha() != 1 ||
      splash->getBlendFunc() != nullptr || state->getTransfer()[0] != nullptr ||
      state->getFillColorSpace()->isNonMarking())
    return false;
  SplashPattern* pattern = splash->getFillPattern();
  SplashColor color = {};
  if (pattern == nullptr || !pattern->isStatic() || !pattern->getColor(0, 0, color))
    return false;
  *grey = color[0];
  return true;
}

bool FaxOutputDev::StampGlyph(GfxState* state, double x, double y, CharCode code) {
  // Filled (not stroked, not clipping) black.
  uint8_t grey = 0;
  if (state->getRender() != 0 || !PlainOnPage(state, &grey) || grey != 0)
    return false;
  Splash* splash = getSplash();
  const int font = CurrentFont(state);
  if (font < 0)
    return false;
  // Where Splash::fillChar puts the glyph (1-bit glyphs have no fractional
  // positions).
  const SplashCoord* m = splash->getMatrix();
  const int x0 = splashFloor(x * m[0] + y * m[2] + m[4]);
  const int y0 = splashFloor(x * m[1] + y * m[3] + m[5]);
  const Glyph* glyph = FindGlyph(state, code, x0, y0);
  if (glyph == nullptr)
    return false;
  if (glyph->rows.empty())
    return true;
  const int left = x0 - glyph->x, top = y0 - glyph->y;
  // All of it on the page and inside the clip (SplashClip::testRect's
  // test, whose code the library does not export).
  SplashClip* clip = splash->getClip();
  const bool stamped = left >= 0 && top >= 0 && left + glyph->w <= page_bitmap_->getWidth() &&
                       top + glyph->h <= page_bitmap_->getHeight() && clip->getNumPaths() == 0 &&
                       left >= clip->getXMin() && left + glyph->w <= clip->getXMax() &&
                       top >= clip->getYMin() && top + glyph->h <= clip->getYMax();
  if (stamped)
    StampRows(glyph->rows.data(), glyph->w, glyph->h, left, top, page_bitmap_);
  stamped_ += stamped;
  return stamped;
}

size_t FaxOutputDev::FontKeyHash::operator()(const FontKey& key) const {
  size_t hash = std::hash<int>()(key.font_num) * 31 + std::hash<int>()(key.font_gen);
  for (double value : key.matrices)
    hash = hash * 1000003 ^ std::hash<double>()(value);
  return hash;
}

int FaxOutputDev::CurrentFont(GfxState* state) {
  if (!font_stale_)
    return font_;
  font_stale_ = false;
  font_ = -1;
  const std::shared_ptr<GfxFont>& pdf_font = state->getFont();
  if (!pdf_font || pdf_font->getType() == fontType3)
    return font_;
  // Everything SplashOutputDev::doUpdateFont makes the font's matrix of.
  FontKey key;
  key.font_num = pdf_font->getID()->num;
  key.font_gen = pdf_font->getID()->gen;
  const double* text = state->getTextMat();
  const double* ctm = state->getCTM();
  const SplashCoord* page = getSplash()->getMatrix();
  key.matrices = {text[0],
                  text[1],
                  text[2],
                  text[3],
                  ctm[0],
                  ctm[1],
                  ctm[2],
                  ctm[3],
                  page[0],
                  page[1],
                  page[2],
                  page[3],
                  state->getFontSize(),
                  state->getHorizScaling()};
  const auto [found, added] = fonts_.try_emplace(key, static_cast<int>(fonts_.size()));
  font_ = found->second;
  return font_;
}

const FaxOutputDev::Glyph* FaxOutputDev::FindGlyph(GfxState* state, CharCode code, int x0, int y0) {
  const uint64_t key = uint64_t{static_cast<uint32_t>(font_)} << 32 | code;
  if (auto found = glyphs_.find(key); found != glyphs_.end())
    return &found->second;

  doUpdateFont(state);
  SplashFont* font = getCurrentFont();
  if (font == nullptr)
    return nullptr;
  // Rasterised whole wherever it is. Left to Splash when it lies outside the
  // clip (Splash gives no dots then). A glyph FreeType cannot draw (a space,
  // a broken outline) is kept empty: Splash draws nothing for it either.
  SplashGlyphBitmap bitmap{};
  SplashClipResult clipped = splashClipPartial;
  const bool drawn = font->getGlyph(static_cast<int>(code), 0, 0, &bitmap, x0, y0,
                                    getSplash()->getClip(), &clipped);
  if (drawn && (clipped == splashClipAllOutside || bitmap.aa)) {
    if (bitmap.freeData)
      gfree(bitmap.data);
    return nullptr;
  }
  Glyph glyph;
  if (drawn && bitmap.w > 0 && bitmap.h > 0 && bitmap.data != nullptr) {
    glyph = {bitmap.x, bitmap.y, bitmap.w, bitmap.h, {}};
    glyph.rows.assign(bitmap.data,
                      bitmap.data + static_cast<size_t>((bitmap.w + 7) / 8) * bitmap.h);
  }
  if (drawn && bitmap.freeData)
    gfree(bitmap.data);
  ++rasterised_;
  // A document of very many fonts and sizes starts afresh rather than
  // growing: a page of glyphs is rasterised again.
  constexpr size_t kGlyphBytes = 8 << 20;
  glyph_bytes_ += glyph.rows.size() + sizeof(Glyph) + sizeof(key);
  if (glyph_bytes_ > kGlyphBytes || fonts_.size() > 100000) {
    glyphs_.clear();
    glyph_bytes_ = glyph.rows.size() + sizeof(Glyph) + sizeof(key);
    FontKey current;
    for (const auto& [font_key, number] : fonts_)
      if (number == font_)
        current = font_key;
    fonts_.clear();
    font_ = 0;
    fonts_.emplace(current, font_);
  }
  const uint64_t stored = uint64_t{static_cast<uint32_t>(font_)} << 32 | code;
  return &glyphs_.emplace(stored, std::move(glyph)).first->second;
}

void FaxOutputDev::fill(GfxState* state) {
  if (!quick_ || !FillRectangle(state))
    SplashOutputDev::fill(state);
}

// One rectangle fills the same dots by either rule.
void FaxOutputDev::eoFill(GfxState* state) {
  if (!quick_ || !FillRectangle(state))
    SplashOutputDev::eoFill(state);
}

// Splash fills grey areas (listings' backgrounds, table shading) a dot at a
// time through its screen; a page of them took longer than its text.
bool FaxOutputDev::FillRectangle(GfxState* state) {
  uint8_t grey = 0;
  Splash* splash = getSplash();
  if (!PlainOnPage(state, &grey) || !splash->getStrokeAdjust() || splash->getVectorAntialias())
    return false;
  const GfxPath* path = state->getPath();
  if (path->getNumSubpaths() != 1)
    return false;
  const GfxSubpath* sub = path->getSubpath(0);
  if (sub->getNumPoints() != 5 || !sub->isClosed())
    return false;
  const SplashCoord* m = splash->getMatrix();
  double px[5], py[5];
  for (int i = 0; i < 5; ++i) {
    if (sub->getCurve(i))
      return false;
    px[i] = sub->getX(i) * m[0] + sub->getY(i) * m[2] + m[4];
    py[i] = sub->getX(i) * m[1] + sub->getY(i) * m[3] + m[5];
  }
  if (px[4] != px[0] || py[4] != py[0])
    return false;
  // Square on the page: Splash snaps such a rectangle's edges to whole dots
  // (stroke adjustment), each edge to the nearest, at least one dot wide.
  double xa, xb, ya, yb;
  if (px[0] == px[1] && px[2] == px[3] && py[1] == py[2] && py[3] == py[4]) {
    xa = px[0], xb = px[2], ya = py[1], yb = py[3];
  } else if (py[0] == py[1] && py[2] == py[3] && px[1] == px[2] && px[3] == px[4]) {
    xa = px[1], xb = px[3], ya = py[0], yb = py[2];
  } else {
    return false;
  }
  int left = splashRound(std::min(xa, xb)), right = splashRound(std::max(xa, xb));
  int top = splashRound(std::min(ya, yb)), bottom = splashRound(std::max(ya, yb));
  // Thin ones have rules of their own in Splash.
  if (right - left < 2 || bottom - top < 2)
    return false;
  // A clip of a dot or two across has rules of its own in Splash too.
  SplashClip* clip = splash->getClip();
  if (clip->getNumPaths() != 0 || clip->getXMaxI() - clip->getXMinI() < 2 ||
      clip->getYMaxI() - clip->getYMinI() < 2)
    return false;
  left = std::max({left, clip->getXMinI(), 0});
  top = std::max({top, clip->getYMinI(), 0});
  right = std::min({right, clip->getXMaxI() + 1, page_bitmap_->getWidth()});
  bottom = std::min({bottom, clip->getYMaxI() + 1, page_bitmap_->getHeight()});
  if (left >= right || top >= bottom)
    return true;
  const uint8_t* screen = Screen(grey);
  if (screen == nullptr)
    return false;
  const size_t row_size = static_cast<size_t>(page_bitmap_->getRowSize());
  const int first = left >> 3, last = (right - 1) >> 3;
  const auto first_mask = static_cast<uint8_t>(0xFF >> (left & 7));
  const auto last_mask = static_cast<uint8_t>(0xFF00 >> (((right - 1) & 7) + 1));
  for (int y = top; y < bottom; ++y) {
    uint8_t* row = page_bitmap_->getDataPtr() + static_cast<size_t>(y) * row_size;
    const uint8_t* dots = screen + static_cast<size_t>(y & 255) * 32;
    for (int i = first; i <= last; ++i) {
      uint8_t mask = 0xFF;
      if (i == first)
        mask &= first_mask;
      if (i == last)
        mask &= last_mask;
      row[i] = static_cast<uint8_t>((row[i] & ~mask) | (dots[i & 31] & mask));
    }
  }
  ++filled_;
  return true;
}

const uint8_t* FaxOutputDev::Screen(uint8_t grey) {
  std::vector<uint8_t>& screen = screens_[grey];
  if (screen.empty()) {
    // Splash fills 256 x 256 dots. Its screen is a square of a power of two
    // on a side, normally 4 to 64: taken as it is when the four quarters of
    // that come out alike.
    constexpr int kSide = 256, kHalf = kSide / 2;
    SplashBitmap scratch(kSide, kSide, 1, splashModeMono1, false);
    {
      Splash painter(&scratch, false, getSplash()->getScreen());
      SplashColor colour = {grey};
      painter.setFillPattern(new SplashSolidColor(colour));
      SplashPath whole;
      whole.moveTo(-4, -4);
      whole.lineTo(kSide + 4, -4);
      whole.lineTo(kSide + 4, kSide + 4);
      whole.lineTo(-4, kSide + 4);
      whole.close();
      painter.fill(&whole, false);
    }
    const uint8_t* data = scratch.getDataPtr();
    const size_t row_size = static_cast<size_t>(scratch.getRowSize());
    bool repeats = true;
    for (int y = 0; y < kSide && repeats; ++y)
      for (int i = 0; i < kSide / 8 && repeats; ++i)
        repeats = data[y * row_size + i] == data[(y % kHalf) * row_size + i % (kHalf / 8)];
    if (repeats) {
      screen.resize(kSide * kSide / 8);
      for (int y = 0; y < kSide; ++y)
        std::memcpy(&screen[static_cast<size_t>(y) * kSide / 8], data + y * row_size, kSide / 8);
    } else {
      screen.assign(1, 0);
    }
  }
  return screen.size() == 1 ? nullptr : screen.data();
}

namespace {

// Answers one page request.
bool SendPage(int fd, PDFDoc& document, FaxOutputDev& device, int index, const PdfLimits& limits) {
  const std::string which = "page " + std::to_string(index + 1);
  last_message.clear();
  Page* page = document.getPage(index + 1);
  if (page == nullptr || !page->isOk())
    return Fail(fd, kPdfDamaged, WithReason(which + " cannot be read"));
  const PDFRectangle* box = page->getCropBox();
  double width = std::fabs(box->x2 - box->x1), height = std::fabs(box->y2 - box->y1);
  const int rotate = page->getRotate();
  if (rotate == 90 || rotate == 270)
    std::swap(width, height);
  if (!(width >= 1 && height >= 1))
    return Fail(fd, kPdfDamaged, which + " has no usable size");
  if (std::max(width, height) > limits.max_side_inches * 72)
    return Fail(fd, kPdfTooLarge,
                which + " is " + Inches(width) + " x " + Inches(height) +
                    " inches; a fax page may be at most " + Inches(limits.max_side_inches * 72) +
                    " inches on a side");
  // A landscape page is turned a quarter clockwise, as landscape forms are.
  const bool turn = width > height;
  if (turn)
    std::swap(width, height);
  double dpi = kPdfResolution;
  if (width / 72 * dpi > kPdfPageWidth)
    dpi = kPdfPageWidth / (width / 72);

  PdfReply reply;
  reply.width = static_cast<int>(std::ceil(width / 72 * dpi - 1e-6));
  reply.height = static_cast<int>(std::ceil(height / 72 * dpi - 1e-6));
  reply.words_per_line = (reply.width + 31) / 32;
  // Drawn a whole number of words wide, so the rows are the words sent.
  document.displayPageSlice(&device, index + 1, dpi, dpi, turn ? 90 : 0, false, true, false, 0, 0,
                            reply.words_per_line * 32, reply.height);
  SplashBitmap* bitmap = device.getBitmap();
  if (bitmap == nullptr || bitmap->getMode() != splashModeMono1 ||
      bitmap->getWidth() != reply.words_per_line * 32 || bitmap->getHeight() != reply.height ||
      bitmap->getRowSize() != reply.words_per_line * 4 || bitmap->getDataPtr() == nullptr)
    return Fail(fd, kPdfDamaged, WithReason(which + " cannot be drawn"));
  if (!Reply(fd, reply, ""))
    return false;
  // Rows as Leptonica words (the first dot in the top bit of a word), turned
  // in place; the dots past the page's width stay white.
  const size_t words = static_cast<size_t>(reply.words_per_line);
  auto* dots = reinterpret_cast<uint32_t*>(bitmap->getDataPtr());
  const int spare = reply.words_per_line * 32 - reply.width;
  const uint32_t past_edge = spare == 0 ? 0 : (uint32_t{1} << spare) - 1;
  for (int y = 0; y < reply.height; ++y) {
    uint32_t* row = dots + words * static_cast<size_t>(y);
    for (size_t w = 0; w < words; ++w)
      row[w] = __builtin_bswap32(row[w]);
    row[words - 1] |= past_edge;
  }
  return WriteAll(fd, dots, words * static_cast<size_t>(reply.height) * sizeof(uint32_t));
}

// A PDF ends with "%%EOF" (readers allow it within the last 1024 bytes). A
// file without it has been cut short, and what a reader rebuilds from the
// rest may lack pages: that must not go out as the whole document.
bool HasEndMarker(std::string_view data) {
  const std::string_view tail = data.substr(data.size() > 1024 ? data.size() - 1024 : 0);
  return tail.find("%%EOF") != std::string_view::npos;
}

}  // namespace

int RunPdfReader(int pdf_fd, int requests, int replies, const PdfLimits& limits) {
  struct stat info;
  if (fstat(pdf_fd, &info) != 0)
    return Fail(replies, kPdfDamaged, std::string("cannot be read: ") + strerror(errno)) ? 0 : 1;
  if (info.st_size > limits.file_bytes)
    return Fail(replies, kPdfTooLarge,
                "is " + std::to_string(info.st_size >> 20) + " MB; PDF files of more than " +
                    std::to_string(limits.file_bytes >> 20) + " MB are not sent")
               ? 0
               : 1;
  if (info.st_size < 8 || info.st_size > INT32_MAX)
    return Fail(replies, kPdfDamaged, "is not a PDF file (it is too short)") ? 0 : 1;
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, pdf_fd, 0);
  if (mapped == MAP_FAILED)
    return Fail(replies, kPdfDamaged, std::string("cannot be read: ") + strerror(errno)) ? 0 : 1;
  const std::string_view data(static_cast<const char*>(mapped), size);
  if (data.substr(0, 1024).find("%PDF-") == std::string_view::npos)
    return Fail(replies, kPdfDamaged, "is not a PDF file (no %PDF- header)") ? 0 : 1;
  if (!HasEndMarker(data))
    return Fail(replies, kPdfDamaged, "is damaged: it is cut short (no %%EOF at its end)") ? 0 : 1;

  globalParams = std::make_unique<GlobalParams>();
  setErrorCallback(KeepMessage);
  // The document reads the mapped file in place; it owns the stream.
  auto document = std::make_unique<PDFDoc>(
      new MemStream(data.data(), 0, static_cast<Goffset>(size), Object(objNull)));
  if (!document->isOk() && document->getErrorCode() == errEncrypted)
    return Fail(replies, kPdfEncrypted, "is encrypted: a password is needed to open it") ? 0 : 1;
  if (!document->isOk())
    return Fail(replies, kPdfDamaged, WithReason("is damaged: it cannot be read as a PDF")) ? 0 : 1;
  const int pages = document->getNumPages();
  if (pages <= 0)
    return Fail(replies, kPdfDamaged, WithReason("is damaged: it has no pages")) ? 0 : 1;
  if (pages > limits.max_pages)
    return Fail(replies, kPdfTooLarge,
                "has " + std::to_string(pages) + " pages; at most " +
                    std::to_string(limits.max_pages) + " are sent")
               ? 0
               : 1;
  PdfReply opened;
  opened.pages = pages;
  if (!Reply(replies, opened, ""))
    return 1;

  FaxOutputDev device;
  device.startDoc(document.get());
  int32_t index = 0;
  while (ReadAll(requests, &index, sizeof index)) {
    if (index < 0 || index >= pages) {
      if (!Fail(replies, kSubscriptOutOfRange,
                "Subscript out of range: page " + std::to_string(index + 1) + " of " +
                    std::to_string(pages)))
        return 1;
      continue;
    }
    if (!SendPage(replies, *document, device, index, limits))
      return 1;
  }
  return 0;
}

}  // namespace telquin::imaging

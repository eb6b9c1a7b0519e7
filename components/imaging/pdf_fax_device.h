#pragma once
// The poppler output device of the PDF reading process: 1-bit pages, one
// device for a whole document, plain black text stamped straight from the
// glyph cache.

#include <SplashOutputDev.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace telquin::imaging {

class FaxOutputDev final : public SplashOutputDev {
 public:
  FaxOutputDev();
  ~FaxOutputDev() override;

  // Off: every glyph and every fill through Splash (to compare against).
  void SetQuickDrawing(bool on) { quick_ = on; }
  // Glyphs stamped so far, and of those the ones rasterised for it.
  long StampedGlyphs() const { return stamped_; }
  long RasterisedGlyphs() const { return rasterised_; }
  // Rectangles filled so far without Splash.
  long FilledRectangles() const { return filled_; }

  void startPage(int page, GfxState* state, XRef* xref) override;
  void restoreState(GfxState* state) override;
  void updateAll(GfxState* state) override;
  void updateFont(GfxState* state) override;
  bool beginType3Char(GfxState* state, double x, double y, double dx, double dy, CharCode code,
                      const Unicode* u, int uLen) override;
  void endType3Char(GfxState* state) override;
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX,
                double originY, CharCode code, int nBytes, const Unicode* u, int uLen) override;
  void fill(GfxState* state) override;
  void eoFill(GfxState* state) override;

 private:
  // What decides a glyph's dots besides its code: the font (the PDF
  // object), its size, the text and page matrices (size, turn, slant).
  struct FontKey {
    int font_num = 0, font_gen = 0;
    std::array<double, 14> matrices{};
    bool operator==(const FontKey&) const = default;
  };
  struct FontKeyHash {
    size_t operator()(const FontKey& key) const;
  };
  // A glyph's bitmap (whole bytes a row, the first dot in the top bit) and
  // where its origin lies in it; no rows when it has no dots.
  struct Glyph {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint8_t> rows;
  };

  // True when what is drawn now goes opaque, normally blended, straight
  // onto the 1-bit page in one grey level (0 black, 255 white).
  bool PlainOnPage(GfxState* state, uint8_t* grey);
  // Fills a rectangle that lies square on the page itself, dot for dot as
  // Splash does; false leaves it to Splash.
  bool FillRectangle(GfxState* state);
  // The dots Splash's screen gives a grey level, 256 x 256 of them (32
  // bytes a row); null when its screen does not repeat within 128.
  const uint8_t* Screen(uint8_t grey);

  // Draws the glyph itself where it can; false leaves it to Splash.
  bool StampGlyph(GfxState* state, double x, double y, CharCode code);
  // The glyph of `code` in the current font, rasterised at (x0, y0) on the
  // page when it is new; null when Splash must draw it.
  const Glyph* FindGlyph(GfxState* state, CharCode code, int x0, int y0);
  // The number of the font as it is now, or -1 when there is none to stamp.
  int CurrentFont(GfxState* state);

  // Splash keeps a few glyphs a font, fewer the larger its box: text in a
  // font with a wide box (most TrueType fonts, substitutes of fonts not
  // embedded) was rasterised anew glyph after glyph. And Splash looks its
  // font up again on every change of font in the page (some producers
  // name the font before each word), for substitutes measuring a glyph each
  // time. Here a font is looked up once, its glyphs rasterised once for the
  // document, up to a bound.
  std::unordered_map<FontKey, int, FontKeyHash> fonts_;
  std::unordered_map<uint64_t, Glyph> glyphs_;  // by font number << 32 | code
  size_t glyph_bytes_ = 0;
  long rasterised_ = 0;
  long filled_ = 0;
  int font_ = -1;
  SplashBitmap* page_bitmap_ = nullptr;
  bool font_stale_ = true;
  bool quick_ = true;
  // Filled by Splash's screen, grey level by grey level (empty: not yet;
  // one byte: it does not repeat within 128 dots).
  std::array<std::vector<uint8_t>, 256> screens_;
  long stamped_ = 0;
};

}  // namespace telquin::imaging

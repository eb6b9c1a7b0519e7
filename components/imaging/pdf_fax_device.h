#pragma once
// The poppler output device of the PDF reading process: 1-bit pages, one
// device for a whole document, plain black text stamped straight from the
// glyph cache.

#include <SplashOutputDev.h>

namespace telquin::imaging {

class FaxOutputDev final : public SplashOutputDev {
 public:
  FaxOutputDev();
  ~FaxOutputDev() override;

  // Off: every glyph through Splash (to compare against).
  void SetQuickGlyphs(bool on) { quick_glyphs_ = on; }
  // Glyphs stamped so far.
  long StampedGlyphs() const { return stamped_; }

  void startPage(int page, GfxState* state, XRef* xref) override;
  void restoreState(GfxState* state) override;
  void updateAll(GfxState* state) override;
  void updateFont(GfxState* state) override;
  bool beginType3Char(GfxState* state, double x, double y, double dx, double dy, CharCode code,
                      const Unicode* u, int uLen) override;
  void endType3Char(GfxState* state) override;
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX,
                double originY, CharCode code, int nBytes, const Unicode* u, int uLen) override;

 private:
  // Draws the glyph itself where it can; false leaves it to Splash.
  bool StampGlyph(GfxState* state, double x, double y, CharCode code);

  SplashBitmap* page_bitmap_ = nullptr;
  bool font_stale_ = true;
  bool quick_glyphs_ = true;
  long stamped_ = 0;
};

}  // namespace telquin::imaging

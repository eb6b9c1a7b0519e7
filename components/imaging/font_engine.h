#pragma once
// Fonts for the device context: a face found by name through fontconfig and
// rasterised 1-bit by FreeType at the size a logical-font record asks for,
// sized the way GDI sizes it (cell height from the face's Windows ascent and
// descent, width from its average character width).

#include <memory>
#include <string>

#include "image_control.h"
#include "image_data.h"

namespace telquin::imaging {

struct Glyph {
  PixPtr bitmap;    // 1 = ink; null when the glyph draws nothing
  int left = 0;     // pen position to the bitmap's left column
  int rise = 0;     // baseline to the bitmap's top row, upwards
  int advance = 0;  // dots to the next pen position
};

class FontInstance;

class FontImpl final : public Font {
 public:
  // Raises error 9 (face name too long), 5 (turned text) or
  // kImageFontFailed (no usable face at that size).
  static std::shared_ptr<FontImpl> Create(const LogFont& description);
  // Loads the font configuration once per process (tens of milliseconds), so
  // that the first page of a program does not pay for it.
  static void WarmUp();
  ~FontImpl() override;

  const LogFont& Description() const override { return description_; }
  TextMetrics Metrics() const override { return metrics_; }
  int Advance(char32_t code_point) const override;

  // The glyph of a code point; stays valid as long as this font.
  const Glyph& GetGlyph(char32_t code_point) const;
  // Rule rows relative to the cell top (for underline and strike-out).
  int underline_top() const { return underline_top_; }
  int underline_height() const { return underline_height_; }
  int strike_top() const { return strike_top_; }
  int strike_height() const { return strike_height_; }

 private:
  FontImpl() = default;
  LogFont description_;
  TextMetrics metrics_;
  std::shared_ptr<FontInstance> instance_;
  int underline_top_ = 0, underline_height_ = 1, strike_top_ = 0, strike_height_ = 1;
};

}  // namespace telquin::imaging

// The image control over Leptonica (dots), FreeType (text) and libtiff
// (pages, through Leptonica).

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "font_engine.h"
#include "image_control.h"
#include "image_data.h"
#include "image_file.h"
#include "page_file.h"
#include "text_codec.h"

namespace telquin {

namespace imaging {
namespace {

// Returned rather than thrown, so that the throw stands at the place of use, as in "throw
// Empty(operation)". BadArgument works the same way.
AppError Empty(const char* operation) {
  return AppError(kImageEmpty, std::string(operation) + " needs an image: the control is empty");
}

AppError BadArgument(const std::string& text) {
  return AppError(kInvalidProcedureCall, "Invalid procedure call or argument: " + text);
}

// Fills a rectangle (cut to the image) with one dot value.
void FillRect(ImageData& image, int x, int y, int width, int height, uint32_t value) {
  // The corners are cut before any dot is touched, since the loop below writes straight into the
  // image's words. With x = -5 and width = 20 on an image 100 dots wide, columns 0 to 14 are
  // filled.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + width, image.Width()), y1 = std::min(y + height, image.Height());
  if (x0 >= x1 || y0 >= y1)
    return;
  // One bit a dot: a single raster operation sets or clears the whole area, and any value other
  // than 0 counts as 1.
  if (image.BitDepth() == 1) {
    pixRasterop(image.pix(), x0, y0, x1 - x0, y1 - y0, value ? PIX_SET : PIX_CLR, nullptr, 0, 0);
    return;
  }
  // Leptonica counts a line's length in 32-bit words, so row * wpl steps correctly on an l_uint32
  // pointer.
  const int depth = image.BitDepth(), wpl = pixGetWpl(image.pix());
  for (int row = y0; row < y1; ++row) {
    l_uint32* line = pixGetData(image.pix()) + row * wpl;
    for (int col = x0; col < x1; ++col)
      SetValue(line, col, depth, value);
  }
}

// Sets `value` wherever the 1-bit mask has a 1, the mask's corner at x, y.
void PaintMask(ImageData& image, PIX* mask, int x, int y, uint32_t value) {
  // For value 1 the mask is ORed in. For value 0 the dots under the mask are cleared. Either way,
  // dots where the mask is 0 keep what they had. The corner may be negative here, because
  // pixRasterop cuts the area itself.
  if (image.BitDepth() == 1) {
    pixRasterop(image.pix(), x, y, pixGetWidth(mask), pixGetHeight(mask),
                value ? PIX_SRC | PIX_DST : PIX_NOT(PIX_SRC) & PIX_DST, mask, 0, 0);
    return;
  }
  const int depth = image.BitDepth(), wpl = pixGetWpl(image.pix()), mwpl = pixGetWpl(mask);
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + pixGetWidth(mask), image.Width());
  const int y1 = std::min(y + pixGetHeight(mask), image.Height());
  // Rows and columns run in image coordinates, and the mask is read at row - y and col - x. With y
  // = -3 the first image row, 0, takes mask row 3.
  for (int row = y0; row < y1; ++row) {
    const l_uint32* mline = pixGetData(mask) + (row - y) * mwpl;
    l_uint32* line = pixGetData(image.pix()) + row * wpl;
    for (int col = x0; col < x1; ++col)
      if (GET_DATA_BIT(mline, col - x))
        SetValue(line, col, depth, value);
  }
}

}  // namespace

// Declared ahead because the device context keeps a reference to its control. TextOut needs the
// full class and is therefore defined after it.
class ImageControlImpl;

// Keeps the text state (font, alignment, colours, background mode) and draws with it on the
// control's image. The image is asked for anew at each TextOut, so the context stays usable when
// the control swaps its image. The setters return the previous value, which lets a caller put it
// back afterwards.
class DeviceContextImpl final : public DeviceContext {
 public:
  explicit DeviceContextImpl(ImageControlImpl& control) : control_(control) {}

  std::shared_ptr<Font> CreateFontIndirect(const LogFont& description) override {
    return FontImpl::Create(description);
  }
  std::shared_ptr<Font> SelectObject(std::shared_ptr<Font> font) override {
    // Checked before anything changes, so a refused font leaves the old one selected. CurrentFont
    // relies on this check for its static_cast. A null font is accepted and means the default font
    // again.
    if (font && !std::dynamic_pointer_cast<FontImpl>(font))
      throw AppError(kTypeMismatch, "Type mismatch: the font was not made by this device context");
    std::shared_ptr<Font> old = std::move(font_);
    font_ = std::move(font);
    return old;
  }
  uint32_t SetTextAlign(uint32_t align) override {
    // Both constants cover more than one bit and serve as masks: 24 for the vertical part, 6 for
    // the horizontal. Bit 16 without 8, or bit 4 without 2, is half of such a value and is
    // refused, as is any bit outside the masks. So 30 (baseline and center) passes, while 1, 4 and
    // 16 throw.
    const uint32_t vertical = align & kTaBaseline, horizontal = align & kTaCenter;
    if ((align & ~(kTaBaseline | kTaCenter)) != 0 || vertical == 16 || horizontal == 4)
      throw BadArgument("text alignment " + std::to_string(align) +
                        " (left 0, right 2, center 6; top 0, bottom 8, baseline 24)");
    return std::exchange(align_, align);
  }
  ColorRef SetTextColor(ColorRef color) override {
    // Only the three colour bytes are kept, so a later call returns the colour without whatever
    // stood in the top byte.
    return std::exchange(text_color_, color & 0xFFFFFF);
  }
  ColorRef SetBkColor(ColorRef color) override {
    return std::exchange(bk_color_, color & 0xFFFFFF);
  }
  int SetBkMode(int mode) override {
    if (mode != kTransparent && mode != kOpaque)
      throw BadArgument("background mode " + std::to_string(mode) + " (1 transparent, 2 opaque)");
    return std::exchange(bk_mode_, mode);
  }
  void TextOut(int x, int y, std::string_view text) override;
  TextSize GetTextExtentPoint32(std::string_view text) override {
    const FontImpl& font = CurrentFont();
    // The height comes from the font and not from the characters, so empty text measures 0 wide
    // and one line high. The width is the same sum of advances that TextOut uses for alignment and
    // background.
    TextSize size{0, font.Metrics().height};
    for (char32_t cp : DecodeText(text))
      size.cx += font.GetGlyph(cp).advance;
    return size;
  }
  TextMetrics GetTextMetrics() override { return CurrentFont().Metrics(); }

 private:
  const FontImpl& CurrentFont() {
    if (!font_) {
      // Made at the first use without a selected font, then kept. It is held apart from font_ so
      // that SelectObject still returns null when nothing had been selected.
      if (!default_font_)
        default_font_ = FontImpl::Create(LogFont{});
      return *default_font_;
    }
    return static_cast<const FontImpl&>(*font_);
  }

  ImageControlImpl& control_;
  std::shared_ptr<Font> font_;
  std::shared_ptr<FontImpl> default_font_;
  uint32_t align_ = kTaLeft | kTaTop;
  ColorRef text_color_ = Rgb(0, 0, 0);
  ColorRef bk_color_ = Rgb(255, 255, 255);
  int bk_mode_ = kOpaque;
};

// Holds at most one image and shares it by pointer with handles and other controls. Methods that
// only read go through Current, and those that write into the dots or palette go through Mutable.
// Methods that compute a new picture put a new ImageData in image_, which leaves other holders of
// the old one untouched.
class ImageControlImpl final : public ImageControl {
 public:
  ImageControlImpl() : dc_(*this) { FontImpl::WarmUp(); }

  // The image to change: a shared image is copied first, so that no other
  // control or handle sees the change.
  ImageData& Mutable(const char* operation) {
    if (!image_)
      throw Empty(operation);
    // A count above 1 means that a handle or another control holds this image too. They keep the
    // old object and this control goes on with the copy. The returned reference is good only until
    // image_ is replaced.
    if (image_.use_count() > 1)
      image_ = image_->Clone();
    return *image_;
  }
  // Does not copy a shared image, so use it only for reading. The reference points into the object
  // image_ holds, so anything needed from it must be taken before image_ is assigned.
  const ImageData& Current(const char* operation) const {
    if (!image_)
      throw Empty(operation);
    return *image_;
  }

  std::string Picture() const override { return picture_; }
  void SetPicture(const std::string& path) override {
    if (path.empty()) {
      image_.reset();
      picture_.clear();
      // Emptied: its page file is done too.
      page_file_.Close();
      return;
    }
    // If loading throws, neither the image nor the path has changed yet. Unlike the empty path
    // above, a new picture does not close the page file, so pages can be loaded and saved in turn.
    image_ = LoadImageFile(path);
    picture_ = path;
  }

  int ImageWidth() const override { return image_ ? image_->Width() : 0; }
  int ImageHeight() const override { return image_ ? image_->Height() : 0; }
  long ImageColors() const override {
    if (!image_)
      return 0;
    // An 8-bit image gives 1 << 8 = 256, whatever number of entries is really in use. Without a
    // palette the answer is 2 to the power of 24.
    return image_->HasPalette() ? 1L << image_->BitDepth() : 16777216L;
  }
  int ImageXRes() const override { return image_ ? image_->XRes() : 0; }
  int ImageYRes() const override { return image_ ? image_->YRes() : 0; }

  // Leptonica clears new dots to 0, and entry 0 is black in each of the palettes chosen here, so a
  // new bitmap starts out black at every depth.
  void CreateBitmap(int width, int height, int bit_depth) override {
    std::vector<PaletteEntry> palette;
    int depth = bit_depth;
    switch (bit_depth) {
      case 1:
        palette = BlackWhite();
        break;
      case 2:
      case 8:
        palette = GreyRamp(bit_depth);
        break;
      case 4:
        palette = WindowsColors16();
        break;
      case 24:
      case 32:
        // 24-bit requests are stored as 32 bits a dot, one word each, and the palette stays empty.
        // BitDepth() then reports 32.
        depth = 32;
        break;
      default:
        throw BadArgument("CreateBitmap with " + std::to_string(bit_depth) +
                          " bits per dot (1, 2, 4, 8, 24 or 32)");
    }
    PixPtr pix = NewPix(width, height, depth, "CreateBitmap");
    // Three samples a dot: the fourth byte is not to be taken for transparency.
    if (depth == 32)
      pixSetSpp(pix.get(), 3);
    // The old image is let go only once the new one exists, so a refused size or a lack of memory
    // leaves it in place.
    image_ = std::make_shared<ImageData>(std::move(pix), std::move(palette));
  }

  void Invert() override {
    ImageData& image = Mutable("Invert");
    // With a palette this inverts the dot values and not the colours: in a 4-bit image value 1
    // becomes 14 and shows whatever colour entry 14 has. On a grey ramp or a black and white
    // palette that is the true negative.
    pixInvert(image.pix(), image.pix());
    if (image.BitDepth() == 32) {
      // Keep the unused fourth byte as it was: only colours invert.
      const int words = pixGetWpl(image.pix()) * image.Height();
      l_uint32* data = pixGetData(image.pix());
      for (int i = 0; i < words; ++i)
        data[i] &= 0xFFFFFF00u;
    }
  }

  int Red(int index) const override { return Entry(index).red; }
  int Green(int index) const override { return Entry(index).green; }
  int Blue(int index) const override { return Entry(index).blue; }
  // MutableEntry has checked that the value is 0 to 255 before the assignment narrows it to a
  // byte. SetGreen and SetBlue do the same.
  void SetRed(int index, int value) override { MutableEntry(index, value).red = value; }
  void SetGreen(int index, int value) override { MutableEntry(index, value).green = value; }
  void SetBlue(int index, int value) override { MutableEntry(index, value).blue = value; }

  DeviceContext& hDC() override { return dc_; }

  // Hands out the image itself and not a copy, or null when the control is empty. While the handle
  // lives, the next change made through Mutable copies the image first.
  ImageHandle hImage() const override { return image_; }
  void SethImage(const ImageHandle& handle) override {
    if (!handle) {
      // Only the image goes. The picture path and the open page file stay, unlike with
      // SetPicture("").
      image_.reset();
      return;
    }
    if (auto own = std::dynamic_pointer_cast<const ImageData>(handle)) {
      // Shared until either side changes it (Mutable copies first).
      image_ = std::const_pointer_cast<ImageData>(own);
      return;
    }
    // A handle of some other kind can only be read row by row, so it becomes a 32-bit image of our
    // own.
    image_ = FromSnapshot(*handle);
  }

  void ReduceTo(int n_colors, bool grey_scale, bool optimized_palette) override {
    if (n_colors < 2 || n_colors > 256)
      throw BadArgument("ReduceTo " + std::to_string(n_colors) + " colours (2 to 256)");
    const ImageData& image = Current("ReduceTo");
    // Taken now because the new image needs them after the conversions, which need not carry the
    // resolution along.
    const int xres = image.XRes(), yres = image.YRes();
    PixPtr reduced;
    if (n_colors == 2) {
      // Two colours are a plain cut at brightness 128 without dithering, whatever the two flags
      // say. The mask has 1 where the image is dark, hence the palette with white first.
      reduced = DarkMask(image, 128);
      Replace(std::move(reduced), WhiteBlack(), xres, yres);
      return;
    }
    if (grey_scale) {
      PixPtr grey = ToGrey(image);
      // Up to 16 levels fit in 4 bits a dot and more take 8. The last argument asks for a colour
      // map holding the chosen levels, which FromLeptonica then turns into the palette.
      reduced = Adopt(n_colors <= 16 ? pixThresholdTo4bpp(grey.get(), n_colors, 1)
                                     : pixThresholdOn8bpp(grey.get(), n_colors, 1),
                      "reducing to grey levels");
    } else {
      PixPtr rgb = ToRgb(image);
      // Without an optimised palette the colours are still chosen from the
      // image (median cut); the flag only asks for dithering to be left out.
      reduced = Adopt(
          pixMedianCutQuantGeneral(rgb.get(), optimized_palette ? 0 : 1, 0, n_colors, 0, 1, 0),
          "reducing colours");
    }
    auto result = FromLeptonica(std::move(reduced));
    pixSetResolution(result->pix(), xres, yres);
    image_ = std::move(result);
  }

  void ScaleImage(int new_width, int new_height) override {
    const ImageData& image = Current("ScaleImage");
    // Refuses an impossible size before any scaling work or memory is spent on it.
    CheckSize(new_width, new_height, image.BitDepth(), "ScaleImage");
    const int xres = image.XRes(), yres = image.YRes();
    if (new_width == image.Width() && new_height == image.Height())
      return;
    if (image.BitDepth() == 1) {
      // The palette is passed by value, so it is copied before Replace lets go of the image it
      // came from.
      Replace(ScaleOneBit(image, new_width, new_height), image.palette(), xres, yres);
      return;
    }
    // Palette numbers cannot be averaged: halfway between entries 2 and 4 is not a colour between
    // theirs. The palette is therefore turned into real grey or colour dots first, which means the
    // result may have another depth than the image had. Without a palette, pixClone only adds a
    // reference and copies no dots.
    PixPtr source =
        image.HasPalette()
            ? Adopt(pixRemoveColormap(WithColormap(image).get(), REMOVE_CMAP_BASED_ON_SRC),
                    "removing the palette")
            : PixPtr(pixClone(image.pix()));
    PixPtr scaled = Adopt(pixScaleToSize(source.get(), new_width, new_height), "ScaleImage");
    auto result = FromLeptonica(std::move(scaled));
    // The resolution stays as it was although the number of dots changed, so the image's size on
    // paper changes with it.
    pixSetResolution(result->pix(), xres, yres);
    image_ = std::move(result);
  }

  void Rotate(int degrees, ColorRef /*back_color: quarter turns uncover nothing*/) override {
    if (degrees % 9000 != 0)
      throw BadArgument("Rotate by " + std::to_string(degrees) +
                        " hundredths of a degree (only quarter turns, multiples of 9000)");
    const ImageData& image = Current("Rotate");
    // Brings the turns into 0 to 3, also for negative angles, where % gives a negative remainder.
    // -9000 gives -1, then 3, one quarter turn counter-clockwise. 45000 gives 5, then 1, one turn
    // clockwise.
    const int turns = ((degrees / 9000) % 4 + 4) % 4;
    if (turns == 0)
      return;
    const int xres = image.XRes(), yres = image.YRes();
    PixPtr turned = Adopt(turns == 2 ? pixRotate180(nullptr, image.pix())
                                     : pixRotate90(image.pix(), turns == 1 ? 1 : -1),
                          "Rotate");
    // A quarter turn swaps the axes, so the two resolutions change places: 204 x 98 dpi becomes 98
    // x 204. A half turn leaves them alone.
    if (turns == 2)
      Replace(std::move(turned), image.palette(), xres, yres);
    else
      Replace(std::move(turned), image.palette(), yres, xres);
  }

  // Paints the source's darker colours over this image and leaves the rest see-through: a source
  // dot is painted only when its brightness is below `transparency`. With 0 nothing is painted.
  // With 128 black text is painted and its white paper is not.
  void Merge(const ImageControl& source, int x_offset, int y_offset, int options,
             int transparency) override {
    if (options != 0)
      throw BadArgument("Merge options " + std::to_string(options) + " (only 0)");
    if (transparency < 0 || transparency > 255)
      throw BadArgument("Merge transparency " + std::to_string(transparency) + " (0 to 255)");
    // The handle is held until the end, and this matters when a control is merged into itself: it
    // raises the use count, so Mutable makes a copy to paint on and the source dots stay unchanged
    // while they are read.
    ImageHandle handle = source.hImage();
    if (!handle)
      throw Empty("Merge (source)");
    auto src = std::dynamic_pointer_cast<const ImageData>(handle);
    if (!src)
      src = FromSnapshot(*handle);
    ImageData& dst = Mutable("Merge");

    if (src->BitDepth() == 1) {
      // Each of the two source values either paints its colour or not.
      for (uint32_t value = 0; value < 2; ++value) {
        const PaletteEntry c = src->palette()[value];
        if (Brightness(c) >= transparency)
          continue;
        // The nearest value the target can show, since its palette may lack the exact colour.
        const uint32_t target = dst.ValueFor(Rgb(c.red, c.green, c.blue));
        if (dst.BitDepth() == 1) {
          // Picks out the source dots that have this value: the source itself for 1, its inverse
          // for 0. They are then ORed in when the target value is 1, or cleared from the target
          // when it is 0. The two passes touch different dots, so their order does not matter.
          const int op_mask = value ? PIX_SRC : PIX_NOT(PIX_SRC);
          pixRasterop(dst.pix(), x_offset, y_offset, src->Width(), src->Height(),
                      target ? (op_mask | PIX_DST) : (PIX_NOT(op_mask) & PIX_DST), src->pix(), 0,
                      0);
        } else if (value == 1) {
          PaintMask(dst, src->pix(), x_offset, y_offset, target);
        } else {
          // PaintMask paints where the mask has a 1, so the dots of value 0 need an inverted copy
          // of the source.
          PixPtr inverted = Adopt(pixInvert(nullptr, src->pix()), "Merge");
          PaintMask(dst, inverted.get(), x_offset, y_offset, target);
        }
      }
      return;
    }
    MergeDots(*src, dst, x_offset, y_offset, transparency);
  }

  int Compression() const override { return compression_; }
  void SetCompression(int compression) override {
    // Checked here, so SaveAs has just two cases to tell apart. The setting takes effect at the
    // next SaveAs.
    if (compression != kCompressionNone && compression != kCompressionCcittG4)
      throw BadArgument("compression " + std::to_string(compression) +
                        " (0 none, 5 CCITT Group 4)");
    compression_ = compression;
  }
  bool AppendImage() const override { return append_; }
  void SetAppendImage(bool append) override { append_ = append; }
  void SaveAs(const std::string& file_name) override {
    if (file_name.empty())
      throw AppError(kBadFileNameOrNumber, "Bad file name or number: SaveAs ''");
    // An empty control throws here, before the page file is closed or anything is written.
    const ImageData& image = Current("SaveAs");
    if (compression_ == kCompressionCcittG4) {
      page_file_.Save(image, file_name, append_);
      return;
    }
    // Another writer changes the file: the held handle would no longer match.
    page_file_.Close();
    WriteTiffPage(image, file_name, compression_, append_);
  }

  // A null printer detaches the current one, after which the print methods throw until another is
  // set.
  void SetPrinter(std::shared_ptr<ImagePrinter> printer) override { printer_ = std::move(printer); }
  void PrintStart(bool select_printer) override { Printer("PrintStart").StartDoc(select_printer); }
  PrinterContext& PrnHdc() override { return Printer("PrnHdc").Context(); }
  int DstLeft() const override { return dst_.left; }
  int DstTop() const override { return dst_.top; }
  int DstRight() const override { return dst_.right; }
  int DstBottom() const override { return dst_.bottom; }
  void SetDstLeft(int value) override { dst_.left = value; }
  void SetDstTop(int value) override { dst_.top = value; }
  void SetDstRight(int value) override { dst_.right = value; }
  void SetDstBottom(int value) override { dst_.bottom = value; }
  void PrintImage() override {
    ImagePrinter& printer = Printer("PrintImage");
    printer.PrintImage(Current("PrintImage"), dst_);
  }
  void PrintEndDoc() override { Printer("PrintEndDoc").EndDoc(); }

 private:
  const PaletteEntry& Entry(int index) const {
    const ImageData& image = Current("reading the palette");
    // Images without a palette have no entries, so any index is out of range for them. The
    // negative test comes before the cast to size_t, which would turn -1 into a huge number.
    if (!image.HasPalette() || index < 0 || static_cast<size_t>(index) >= image.palette().size())
      throw AppError(kSubscriptOutOfRange, "Subscript out of range: palette entry " +
                                               std::to_string(index) + " of an image of " +
                                               std::to_string(image.BitDepth()) + " bits per dot");
    return image.palette()[index];
  }
  PaletteEntry& MutableEntry(int index, int value) {
    // Called for its checks only. Its reference is not kept, because Mutable may copy the image
    // and the entry to write is then in the copy. Both checks run first, so a refused call copies
    // nothing.
    Entry(index);
    if (value < 0 || value > 255)
      throw BadArgument("palette value " + std::to_string(value) + " (0 to 255)");
    // The palette is small: copy-on-write would copy the dots too, so only
    // a shared image is copied.
    return Mutable("setting the palette").palette()[index];
  }

  // Puts in a new ImageData instead of altering the current one, so handles given out earlier keep
  // their picture.
  void Replace(PixPtr pix, std::vector<PaletteEntry> palette, int xres, int yres) {
    pixSetResolution(pix.get(), xres, yres);
    image_ = std::make_shared<ImageData>(std::move(pix), std::move(palette));
  }

  ImagePrinter& Printer(const char* operation) {
    if (!printer_)
      throw AppError(kImageNoPrinter,
                     std::string(operation) + ": no printer is attached to this image control");
    return *printer_;
  }

  // A 1-bit image stays 1-bit. Enlarging repeats dots; reducing looks at the
  // area each new dot covers and keeps it ink when a third of it was ink, so
  // lines one dot wide survive 300 to 200 dpi.
  static PixPtr ScaleOneBit(const ImageData& image, int width, int height) {
    if (width >= image.Width() && height >= image.Height())
      return Adopt(pixScaleBySamplingToSize(image.pix(), width, height), "ScaleImage");
    // The darker palette entry counts as ink, so the result is the same for images stored black on
    // 1 and black on 0.
    const bool ink_is_one = Brightness(image.palette()[1]) < Brightness(image.palette()[0]);
    // Ink becomes 255 and paper 0, so a scaled dot's level tells how much ink went into it.
    PixPtr ink =
        Adopt(pixConvert1To8(nullptr, image.pix(), ink_is_one ? 0 : 255, ink_is_one ? 255 : 0),
              "ScaleImage");
    PixPtr scaled = Adopt(pixScaleToSize(ink.get(), width, height), "ScaleImage");
    // Leptonica sets a 1 where the level is below the threshold, so 1 means paper here. The limit
    // is 255 / 3 = 85: a new dot that is one third ink has level 85, is not below the limit and
    // stays ink.
    PixPtr paper = Adopt(pixThresholdToBinary(scaled.get(), 85), "ScaleImage");
    // Turns the bits back to the meaning they have in the image's own palette, which the caller
    // puts on the result unchanged.
    if (ink_is_one)
      pixInvert(paper.get(), paper.get());
    return paper;
  }

  // Merge of images that are not 1-bit: dot by dot.
  static void MergeDots(const ImageData& src, ImageData& dst, int x_offset, int y_offset,
                        int transparency) {
    // The common area in target coordinates. With x_offset = -10 it starts at target column 0,
    // which reads source column 10.
    const int x0 = std::max(0, x_offset), y0 = std::max(0, y_offset);
    const int x1 = std::min(dst.Width(), x_offset + src.Width());
    const int y1 = std::min(dst.Height(), y_offset + src.Height());
    const int sdepth = src.BitDepth(), ddepth = dst.BitDepth();
    const int swpl = pixGetWpl(src.pix()), dwpl = pixGetWpl(dst.pix());
    // Finding a target value can mean a search through the whole palette, so it is done once for
    // each source value met. The 64-bit type leaves room for -1 (do not paint) beside every
    // possible 32-bit dot.
    std::unordered_map<uint32_t, int64_t> mapped;  // source value -> target value or -1
    for (int y = y0; y < y1; ++y) {
      const l_uint32* sline = pixGetData(src.pix()) + (y - y_offset) * swpl;
      l_uint32* dline = pixGetData(dst.pix()) + y * dwpl;
      for (int x = x0; x < x1; ++x) {
        const uint32_t value = GetValue(sline, x - x_offset, sdepth);
        auto it = mapped.find(value);
        if (it == mapped.end()) {
          const PaletteEntry c = src.ColorOf(value);
          const int64_t target =
              Brightness(c) < transparency
                  ? static_cast<int64_t>(dst.ValueFor(Rgb(c.red, c.green, c.blue)))
                  : -1;
          it = mapped.emplace(value, target).first;
        }
        if (it->second >= 0)
          SetValue(dline, x, ddepth, static_cast<uint32_t>(it->second));
      }
    }
  }

  friend class DeviceContextImpl;
  // Null when the control is empty. May be shared, so write to it only through Mutable.
  std::shared_ptr<ImageData> image_;
  // The path last loaded. CreateBitmap and SethImage do not touch it, so it need not describe the
  // current image.
  std::string picture_;
  int compression_ = kCompressionNone;
  bool append_ = false;
  ClipBox dst_;
  std::shared_ptr<ImagePrinter> printer_;
  PageFile page_file_;  // the fax page file SaveAs writes, kept open between pages
  DeviceContextImpl dc_;
};

void DeviceContextImpl::TextOut(int x, int y, std::string_view text) {
  const FontImpl& font = CurrentFont();
  ImageData& image = control_.Mutable("TextOut");
  const std::u32string code_points = DecodeText(text);
  // Glyphs are fetched once for measuring and again used for drawing, because alignment needs the
  // full width before the first dot. The pointers rely on the font keeping its earlier glyphs in
  // place while later ones are fetched.
  std::vector<const Glyph*> glyphs;
  glyphs.reserve(code_points.size());
  int64_t width = 0;
  for (char32_t cp : code_points) {
    glyphs.push_back(&font.GetGlyph(cp));
    width += glyphs.back()->advance;
  }
  const TextMetrics& metrics = font.Metrics();
  // x is the left edge, the middle or the right edge of the text. Center contains the right bit,
  // so it must be compared whole and tested first. Centred at x = 100, text 51 dots wide starts at
  // 100 - 25 = 75.
  int64_t left = x;
  if ((align_ & kTaCenter) == kTaCenter)
    left -= width / 2;
  else if (align_ & kTaRight)
    left -= width;
  // The same for y: baseline contains the bottom bit and is tested before it.
  int64_t top = y;
  if ((align_ & kTaBaseline) == kTaBaseline)
    top -= metrics.ascent;
  else if (align_ & kTaBottom)
    top -= metrics.height;
  // Everything lands within the 16-bit image; farther text cannot show.
  if (left > kMaxSide || top > kMaxSide || left + width < 0 || top + metrics.height < 0)
    return;

  const uint32_t ink = image.ValueFor(text_color_);
  const int cell_left = static_cast<int>(left), cell_top = static_cast<int>(top);
  // Sums are kept in 64 bits so that very long text does not overflow. The width is capped here to
  // fit an int, and FillRect cuts it to the image.
  const int cell_width = static_cast<int>(std::min<int64_t>(width, 2 * kMaxSide));
  // The background has to come before the glyphs, or it would wipe them out. In transparent mode
  // only the dots of glyphs and lines change.
  if (bk_mode_ == kOpaque)
    FillRect(image, cell_left, cell_top, cell_width, metrics.height, image.ValueFor(bk_color_));
  int64_t pen = left;
  const int baseline = cell_top + metrics.ascent;
  for (const Glyph* glyph : glyphs) {
    // Everything further right would lie beyond the widest possible image.
    if (pen > kMaxSide)
      break;
    // A glyph may have no bitmap and then only moves the pen on. Glyphs ending left of the image
    // are passed over as well.
    if (glyph->bitmap && pen + glyph->left + pixGetWidth(glyph->bitmap.get()) >= 0)
      PaintMask(image, glyph->bitmap.get(), static_cast<int>(pen + glyph->left),
                baseline - glyph->rise, ink);
    pen += glyph->advance;
  }
  const LogFont& d = font.Description();
  // The lines run the full width of the text, gaps between words included, and use the text
  // colour. Drawn last, they lie over the glyphs.
  if (d.underline)
    FillRect(image, cell_left, cell_top + font.underline_top(), cell_width, font.underline_height(),
             ink);
  if (d.strike_out)
    FillRect(image, cell_left, cell_top + font.strike_top(), cell_width, font.strike_height(), ink);
}

}  // namespace imaging

std::unique_ptr<ImageControl> CreateImageControl() {
  return std::make_unique<imaging::ImageControlImpl>();
}

}  // namespace telquin

#pragma once
// The image control: holds one image, loads it from a file, creates, inverts,
// reduces, scales, turns and merges it, draws text on it through a device
// context, and saves it as a TIFF page. The server and the panel each hold
// three (imcForm, imcText, imcMain).
//
// Image model: a Windows DIB. Images of 8 bits per dot or fewer hold palette
// indexes, and the palette is part of the image:
// - a new 1-bit image has index 0 black and index 1 white, every dot 0;
// - a 1-bit image loaded without a colour table (a fax TIFF, a PBM) has index
//   0 white and index 1 black;
// - a greyscale image holds a grey ramp, an image with a colour table holds
//   that table; images deeper than 8 bits are RGB and have no palette.
// Invert flips the stored values and leaves the palette alone, so what a dot
// looks like is always its value looked up in the palette.
//
// Conventions:
// - Properties are getter/setter pairs (`Picture()` / `SetPicture(...)`).
// - Every failing call raises telquin::AppError (number, description); the
//   description names what failed and with which input. Reading a property of
//   an empty control gives 0 (or ""); an operation on it fails.
// - An instance is used from one thread. Instances are independent.
// - Colours are Windows COLORREF values: 0x00BBGGRR.
// - Text is bytes: a string that is valid UTF-8 is drawn as UTF-8, any other
//   string as Windows-1252.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_error.h"

namespace telquin {

// Numbers of the image control's own errors (classic numbers are used where
// they fit: 5 bad argument, 9 index out of range, 53 file not found,
// 70/75/76 a file that cannot be written).
enum ImageErrorNumber : long {
  kImageEmpty = 31001,            // the control holds no image
  kImageUnreadable = 31002,       // a file is not an image this control reads
  kImageWriteFailed = 31003,      // a page cannot be written to a TIFF file
  kImageOperationFailed = 31004,  // scaling, reduction, ... failed inside
  kImageFontFailed = 31005,       // no usable font for a font description
  kImageNoPrinter = 31006,        // printing with no printer attached
};

// `Compression` values for SaveAs.
enum ImageCompression : int {
  kCompressionNone = 0,
  kCompressionCcittG4 = 5,  // CCITT Group 4 (T.6); the page is written 1-bit
};

using ColorRef = uint32_t;  // 0x00BBGGRR
inline constexpr ColorRef Rgb(int red, int green, int blue) {
  return static_cast<ColorRef>((red & 0xFF) | ((green & 0xFF) << 8) | ((blue & 0xFF) << 16));
}

// ---------------------------------------------------------------------------
// Text drawing: the device context of an image (`hDC`).

// Text alignment flags (SetTextAlign), as GDI numbers them.
enum TextAlign : uint32_t {
  kTaLeft = 0,
  kTaTop = 0,
  kTaRight = 2,
  kTaCenter = 6,
  kTaBottom = 8,
  kTaBaseline = 24,
};

// Background modes (SetBkMode).
enum BkMode : int {
  kTransparent = 1,
  kOpaque = 2,
};

// Longest face name a font description takes, in characters.
inline constexpr size_t kMaxFaceNameLength = 32;

// The logical-font record, field for field.
// - height > 0: height of the character cell in dots; < 0: height of the
//   characters (em) in dots; 0: a default size.
// - width > 0: average character width in dots (the face is stretched so
//   that its average width is this); 0: the face's own proportions; < 0 is
//   taken as its absolute value.
// - escapement, orientation: must be 0 (no turned text).
// - weight 0 is the face's default; 700 and more asks for a bold face.
// - char_set, out_precision, clip_precision, quality, pitch_and_family are
//   kept for the record: text is always drawn 1-bit, and decoded as the
//   header says.
struct LogFont {
  int32_t height = 0;
  int32_t width = 0;
  int32_t escapement = 0;
  int32_t orientation = 0;
  int32_t weight = 0;
  bool italic = false;
  bool underline = false;
  bool strike_out = false;
  uint8_t char_set = 1;
  uint8_t out_precision = 0;
  uint8_t clip_precision = 0;
  uint8_t quality = 0;
  uint8_t pitch_and_family = 0;
  std::string face_name;  // bytes; see SetFaceName

  // Sets the face name; one longer than kMaxFaceNameLength characters raises
  // error 9 "Subscript out of range" (the record's name field is that long).
  void SetFaceName(std::string_view face) {
    if (FaceNameLength(face) > kMaxFaceNameLength)
      throw AppError(kSubscriptOutOfRange, "Subscript out of range: face name '" +
                                               std::string(face) + "' is longer than " +
                                               std::to_string(kMaxFaceNameLength) + " characters");
    face_name = face;
  }

  // Characters in a face name: code points of valid UTF-8, else bytes
  // (Windows-1252 has one byte a character).
  static size_t FaceNameLength(std::string_view face) {
    size_t count = 0;
    size_t i = 0;
    while (i < face.size()) {
      const auto lead = static_cast<unsigned char>(face[i]);
      size_t extra = 0;
      if (lead >= 0x80) {
        if (lead >= 0xC2 && lead < 0xE0)
          extra = 1;
        else if (lead >= 0xE0 && lead < 0xF0)
          extra = 2;
        else if (lead >= 0xF0 && lead < 0xF5)
          extra = 3;
        else
          return face.size();
      }
      if (i + extra >= face.size() && extra > 0)
        return face.size();
      for (size_t k = 1; k <= extra; ++k)
        if ((static_cast<unsigned char>(face[i + k]) & 0xC0) != 0x80)
          return face.size();
      i += extra + 1;
      ++count;
    }
    return count;
  }
};

// Cell and width figures of the selected font, in dots.
struct TextMetrics {
  int height = 0;  // cell height = ascent + descent
  int ascent = 0;  // cell top to baseline
  int descent = 0;
  int ave_char_width = 0;
  int max_char_width = 0;
  std::string face_name;  // UTF-8 name of the face actually used
};

struct TextSize {
  int cx = 0;
  int cy = 0;
};

// A font made by CreateFontIndirect: the face found by name through
// fontconfig (a face that is not installed gets the nearest fixed-pitch
// face), scaled so that its cell height and average width are those asked.
// Deleting it is dropping the last reference.
class Font {
 public:
  virtual ~Font() = default;
  virtual const LogFont& Description() const = 0;
  virtual TextMetrics Metrics() const = 0;
  // Advance width of one character (a Unicode code point), in dots.
  virtual int Advance(char32_t code_point) const = 0;
};

// The drawing surface of one control's image. Draws into the image the
// control holds at the time of the call; its state (font, colours, modes,
// alignment) stays with the control. Defaults: text black, background
// white, opaque, alignment left/top, a default fixed-pitch font.
// Colours land on an image with a palette as the nearest palette entry.
class DeviceContext {
 public:
  virtual ~DeviceContext() = default;

  // Makes a font from a description; fails (error 9) on a face name that is
  // too long, (error 5) on turned text, (kImageFontFailed) when no face can
  // be used at that size.
  virtual std::shared_ptr<Font> CreateFontIndirect(const LogFont& description) = 0;
  // Selects a font for the following text; returns the one selected before
  // (a null font selects the default font).
  virtual std::shared_ptr<Font> SelectObject(std::shared_ptr<Font> font) = 0;
  // Returns the previous value of each setting.
  virtual uint32_t SetTextAlign(uint32_t align) = 0;  // TextAlign flags
  virtual ColorRef SetTextColor(ColorRef color) = 0;
  virtual ColorRef SetBkColor(ColorRef color) = 0;
  virtual int SetBkMode(int mode) = 0;  // BkMode; other values: error 5

  // Draws `text` with its reference point at x, y (as the alignment says):
  // each glyph 1-bit at the font's own advance, no kerning; in opaque mode
  // the cells behind the text are filled with the background colour first.
  // Text beyond the image's edges is cut off. Fails on an empty control.
  virtual void TextOut(int x, int y, std::string_view text) = 0;
  // Width (sum of the advances) and cell height of `text`.
  virtual TextSize GetTextExtentPoint32(std::string_view text) = 0;
  virtual TextMetrics GetTextMetrics() = 0;
};

// ---------------------------------------------------------------------------
// Image handles and printing.

// A read-only image held by a handle (`hImage`). It does not change after it
// has been handed out.
class ImageSnapshot {
 public:
  virtual ~ImageSnapshot() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual int BitDepth() const = 0;  // 1, 2, 4, 8 (palette) or 32 (RGB)
  virtual int XRes() const = 0;      // dots per inch, 0 when unknown
  virtual int YRes() const = 0;
  // The colours of row y as 0xFFRRGGBB values (QImage::Format_RGB32), `out`
  // holding Width() values.
  virtual void ReadRow(int y, uint32_t* out) const = 0;
};
using ImageHandle = std::shared_ptr<const ImageSnapshot>;

struct ClipBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// The printer's device context (`PrnHdc`).
class PrinterContext {
 public:
  virtual ~PrinterContext() = default;
  // The printable area, in printer dots.
  virtual ClipBox GetClipBox() const = 0;
};

// A printer, supplied by the program that prints (the panel, with QPrinter):
// the component itself draws no windows and knows no printers.
class ImagePrinter {
 public:
  virtual ~ImagePrinter() = default;
  // Starts a print job, letting the user choose the printer when asked.
  virtual void StartDoc(bool select_printer) = 0;
  // The device context of the job started last.
  virtual PrinterContext& Context() = 0;
  // Prints `image` stretched into the rectangle, in printer dots.
  virtual void PrintImage(const ImageSnapshot& image, const ClipBox& target) = 0;
  virtual void EndDoc() = 0;
};

// ---------------------------------------------------------------------------
// The control.

class ImageControl {
 public:
  virtual ~ImageControl() = default;

  // Path of the loaded image, "" when none. Setting a path loads the file by
  // its content (TIFF, first page; PNG, BMP, JPEG, PNM, GIF); setting ""
  // empties the control. A file that is missing (53) or cannot be read
  // (kImageUnreadable) fails with its name, and the control keeps what it
  // held. Only setting a path changes the name: CreateBitmap and SethImage
  // keep it.
  virtual std::string Picture() const = 0;
  virtual void SetPicture(const std::string& path) = 0;

  virtual int ImageWidth() const = 0;   // dots
  virtual int ImageHeight() const = 0;  // dots
  // Colours the image can hold: 2 to the bit depth for palette images,
  // 16777216 for RGB.
  virtual long ImageColors() const = 0;
  virtual int ImageXRes() const = 0;  // dots per inch; 0 when none is known
  virtual int ImageYRes() const = 0;

  // A new image of Width x Height dots, every dot 0. Bit depth 1 (palette
  // black, white), 2 or 8 (grey ramps), 4 (the 16 standard Windows colours),
  // 24 or 32 (RGB, black). Its resolution is 0 (unknown).
  virtual void CreateBitmap(int width, int height, int bit_depth) = 0;
  // Inverts the value of every dot; the palette stays as it is.
  virtual void Invert() = 0;

  // Palette entry i (0 to 2^depth - 1), 0 to 255. Out-of-range index or an
  // RGB image: error 9; a value outside 0..255: error 5.
  virtual int Red(int index) const = 0;
  virtual int Green(int index) const = 0;
  virtual int Blue(int index) const = 0;
  virtual void SetRed(int index, int value) = 0;
  virtual void SetGreen(int index, int value) = 0;
  virtual void SetBlue(int index, int value) = 0;

  // The device context on the image: text drawn through it lands in the
  // image. Lives as long as the control.
  virtual DeviceContext& hDC() = 0;

  // A handle to the image as it is now (null when empty). Assigning a handle
  // gives this control that image as its own copy: changing one control never
  // changes another. A null handle empties the control.
  virtual ImageHandle hImage() const = 0;
  virtual void SethImage(const ImageHandle& image) = 0;

  // Reduces to n_colors (2 to 256). With 2 the result is a 1-bit image,
  // index 0 white and 1 black, each dot black when its brightness is below
  // the middle grey. More colours: grey levels (grey_scale) or an optimised
  // colour palette.
  virtual void ReduceTo(int n_colors, bool grey_scale, bool optimized_palette) = 0;
  // Resamples to new_width x new_height dots. 1-bit images stay 1-bit: on
  // reduction each new dot is black when enough of the area it covers was
  // black, so thin lines survive. The recorded resolution is kept.
  virtual void ScaleImage(int new_width, int new_height) = 0;
  // Turns by `degrees` hundredths of a degree; only quarter turns (multiples
  // of 9000) are supported, 9000 turning clockwise. back_color is the
  // colour of uncovered dots (none for quarter turns).
  virtual void Rotate(int degrees, ColorRef back_color) = 0;
  // Combines the image of `source` into this one, its top-left corner at the
  // offset (parts outside this image are cut off). Options must be 0. Source
  // dots whose brightness is below `transparency` (0-255) are painted in
  // their own colour (the nearest palette entry); lighter dots leave this
  // image as it was. So with 128, black dots of either image stay black and
  // dots white in both stay white.
  virtual void Merge(const ImageControl& source, int x_offset, int y_offset, int options,
                     int transparency) = 0;

  // Compression of the next SaveAs (ImageCompression); default none.
  virtual int Compression() const = 0;
  virtual void SetCompression(int compression) = 0;
  // False: SaveAs writes a new file. True: SaveAs adds the image as the
  // file's next page (creating the file when it does not exist).
  virtual bool AppendImage() const = 0;
  virtual void SetAppendImage(bool append) = 0;
  // Writes the image as a TIFF page. With CCITT Group 4 the page is 1-bit
  // (other images are brought to two colours as ReduceTo(2) does), black is
  // stored as 1 with no colour table, and 200 x 200 dots per inch is recorded:
  // the page is a fax page. Without compression the image is written as it
  // is, with its own resolution when it has one.
  virtual void SaveAs(const std::string& file_name) = 0;

  // Printing goes through the printer that the program attached
  // (SetPrinter); without one each printing call fails (kImageNoPrinter).
  virtual void SetPrinter(std::shared_ptr<ImagePrinter> printer) = 0;
  virtual void PrintStart(bool select_printer) = 0;
  virtual PrinterContext& PrnHdc() = 0;
  virtual int DstLeft() const = 0;
  virtual int DstTop() const = 0;
  virtual int DstRight() const = 0;
  virtual int DstBottom() const = 0;
  virtual void SetDstLeft(int value) = 0;
  virtual void SetDstTop(int value) = 0;
  virtual void SetDstRight(int value) = 0;
  virtual void SetDstBottom(int value) = 0;
  // Prints the image into the Dst rectangle of the job started by PrintStart.
  virtual void PrintImage() = 0;
  virtual void PrintEndDoc() = 0;
};

// A new, empty image control (from the telquin_imaging library).
std::unique_ptr<ImageControl> CreateImageControl();

}  // namespace telquin

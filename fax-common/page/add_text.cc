// One page's text drawn over its form.
#include <new>

#include "page.h"

namespace telquin {
namespace {

// No row can show more than this many bytes: the widest image has 32767
// dots and a character takes at most 4 bytes and at least one dot. Longer
// rows (a document of binary bytes without line ends) are cut, so that one
// such row costs no more than a page of text.
constexpr size_t kMaxDrawnBytes = 4 * 32768;

std::string_view VisiblePart(const std::string& row) {
  if (row.size() <= kMaxDrawnBytes)
    return row;
  size_t end = kMaxDrawnBytes;
  // Keep a UTF-8 row valid: cut before a character, not inside one.
  while (end > 0 && (static_cast<unsigned char>(row[end]) & 0xC0) == 0x80)
    --end;
  return std::string_view(row).substr(0, end);
}

// Puts the device context back as it was, also when drawing fails half way.
class SelectedFont {
 public:
  SelectedFont(DeviceContext& dc, const LogFont& description) : dc_(dc) {
    old_align_ = dc_.SetTextAlign(kTaLeft | kTaTop);
    font_ = dc_.CreateFontIndirect(description);
    old_font_ = dc_.SelectObject(font_);
    selected_ = true;
  }
  ~SelectedFont() {
    if (selected_)
      dc_.SelectObject(std::move(old_font_));
    font_.reset();
    dc_.SetTextAlign(old_align_);
  }
  SelectedFont(const SelectedFont&) = delete;
  SelectedFont& operator=(const SelectedFont&) = delete;

 private:
  DeviceContext& dc_;
  uint32_t old_align_ = 0;
  std::shared_ptr<Font> font_;
  std::shared_ptr<Font> old_font_;
  bool selected_ = false;
};

void DrawPage(PageControls& controls, const std::vector<std::string>& rows, int16_t last_row,
              const std::string& font, const std::string& lpi, const std::string& cpi,
              const std::string& left, const std::string& top) {
  using namespace layout_number;

  // The font description.
  const double line_pitch =
      Divide(kPageResolution, Leading(lpi), "200 / LPI with LPI '" + lpi + "'");
  LogFont description;
  description.height = ToLong(line_pitch, "font height 200 / LPI with LPI '" + lpi + "'");
  description.width =
      ToLong(Divide(kPageResolution, Leading(cpi), "200 / CPI with CPI '" + cpi + "'") - 1,
             "font width 200 / CPI - 1 with CPI '" + cpi + "'");
  description.SetFaceName(font);

  // The form: the loaded picture, or a blank page.
  ImageControl& form = controls.imcForm;
  int width = kBlankPageWidth, height = kBlankPageHeight;
  if (!form.Picture().empty()) {
    width = form.ImageWidth();
    height = form.ImageHeight();
  } else if (controls.blank_page()) {
    form.SethImage(controls.blank_page());
  } else {
    form.CreateBitmap(kBlankPageWidth, kBlankPageHeight, 1);
    form.Invert();
  }
  // White at index 0, black at 1, looking as before.
  if (form.Red(0) == 0) {
    form.Invert();
    form.SetRed(0, 255);
    form.SetBlue(0, 255);
    form.SetGreen(0, 255);
    form.SetRed(1, 0);
    form.SetBlue(1, 0);
    form.SetGreen(1, 0);
  }
  if (form.Picture().empty() && !controls.blank_page())
    controls.blank_page() = form.hImage();

  // The text image, white, as large as the page.
  ImageControl& text = controls.imcText;
  text.SetPicture("");
  text.CreateBitmap(width, height, 1);
  text.Invert();
  {
    DeviceContext& dc = text.hDC();
    SelectedFont selected(dc, description);
    for (int k = 0; k <= last_row; ++k) {
      const double y = line_pitch * k;
      // Rows are evenly spaced downwards: once one starts below the image,
      // none of the following can show.
      if (y >= height)
        break;
      if (static_cast<size_t>(k) >= rows.size() || rows[k].empty())
        continue;
      dc.TextOut(0, ToInteger(y, "row position"), VisiblePart(rows[k]));
    }
  }

  // The page: the form with the text's black dots laid over it.
  const int16_t x_offset = ToInteger(Decimal(left, "Left") * kPageResolution, "Left x 200");
  const int16_t y_offset = ToInteger(Decimal(top, "Top") * kPageResolution, "Top x 200");
  controls.imcMain.SethImage(form.hImage());
  controls.imcMain.Merge(text, x_offset, y_offset, 0, 128);
}

}  // namespace

void AddText(PageControls& controls, PageReporter& reporter, const std::vector<std::string>& rows,
             int16_t last_row, const std::string& font, const std::string& lpi,
             const std::string& cpi, const std::string& left, const std::string& top) {
  std::string progress;
  try {
    progress = "Add Text = '" + (rows.empty() ? std::string() : rows[0]) +
               "'\r\n   Lines = " + std::to_string(last_row) + "\r\n    Font = " + font +
               "\r\n     LPI = " + lpi + "\r\n     CPI = " + cpi + "\r\n    Left = " + left +
               "\r\n     Top = " + top;
    reporter.WriteMessage(progress, true);
    DrawPage(controls, rows, last_row, font, lpi, cpi, left, top);
  } catch (const AppError& error) {
    reporter.ReportFailure("AddText", progress, error);
  } catch (const std::bad_alloc&) {
    reporter.ReportFailure("AddText", progress, AppError(7, "Out of memory"));
  }
}

}  // namespace telquin

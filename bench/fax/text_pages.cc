/*
 * Draws each page on a fresh one-bit bitmap through one image control and saves it before the next
 * page replaces it, so the first save starts the file and later ones append.
 */
#include "text_pages.h"

#include "image_control.h"

namespace telquin::bench {

void WriteTextPageFile(const std::string& path, int pages) {
  auto image = CreateImageControl();
  LogFont font;
  font.height = 33;  // 200 dpi / 6 lines an inch
  font.width = 19;   // 200 dpi / 10 characters an inch, less one
  font.SetFaceName("Lucida Console");
  for (int page = 0; page < pages; ++page) {
    image->CreateBitmap(1700, 2200, 1);
    image->Invert();
    DeviceContext& dc = image->hDC();
    auto previous = dc.SelectObject(dc.CreateFontIndirect(font));
    for (int line = 1; line <= 58; ++line) {
      std::string text;
      for (int column = 0; column < 80; ++column)
        text += static_cast<char>(33 + (page * 31 + line * 7 + column * 13) % 94);
      dc.TextOut(50, 100 + line * 33, text);
    }
    dc.SelectObject(previous);
    image->SetCompression(kCompressionCcittG4);
    image->SetAppendImage(page > 0);
    image->SaveAs(path);
  }
}

}  // namespace telquin::bench

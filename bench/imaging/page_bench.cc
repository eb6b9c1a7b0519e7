// One text page the way the page layout builds it (form, text image, 58 rows
// of 80 characters, merge, G4 page appended to a page file), next to libtiff
// encoding the same page to G4 from raw bits. Pages per second are the
// items per second; peak memory is reported as max_rss_kb.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
//   cmake --build build-bench --target imaging_bench && build-bench/bench/imaging_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "image_control.h"

namespace {

using telquin::ImageControl;

constexpr int kRows = 58;
constexpr int kPagesPerFile = 100;  // a 100-page document, then a new page file

std::string TempPath(const char* name) {
  return "/tmp/telquin-bench-" + std::to_string(::getpid()) + "-" + name;
}

std::vector<std::string> DocumentPage() {
  std::vector<std::string> rows(kRows + 1);
  for (int k = 1; k <= kRows; ++k) {
    std::string row;
    for (int c = 0; c < 80; ++c)
      row += static_cast<char>('!' + (k * 7 + c * 13) % 94);
    rows[k] = row;
  }
  return rows;
}

// What the page layout does for one page, on whatever form imcForm holds.
void DrawPage(ImageControl& form, ImageControl& text, ImageControl& main,
              const std::vector<std::string>& rows) {
  const int width = form.ImageWidth() ? form.ImageWidth() : 1700;
  const int height = form.ImageHeight() ? form.ImageHeight() : 2200;
  if (form.Picture().empty()) {
    form.CreateBitmap(1700, 2200, 1);
    form.Invert();
  }
  if (form.Red(0) == 0) {
    form.Invert();
    form.SetRed(0, 255), form.SetBlue(0, 255), form.SetGreen(0, 255);
    form.SetRed(1, 0), form.SetBlue(1, 0), form.SetGreen(1, 0);
  }
  text.CreateBitmap(width, height, 1);
  text.Invert();
  auto& dc = text.hDC();
  const uint32_t old_align = dc.SetTextAlign(0);
  telquin::LogFont description;
  description.height = 33;
  description.width = 16;  // CPI 12
  description.SetFaceName("Lucida Console");
  auto old_font = dc.SelectObject(dc.CreateFontIndirect(description));
  for (int k = 0; k <= kRows; ++k)
    dc.TextOut(0, static_cast<int>(std::nearbyint(200.0 / 6 * k)), rows[k]);
  dc.SelectObject(old_font);
  dc.SetTextAlign(old_align);
  main.SethImage(form.hImage());
  main.Merge(text, 50, 100, 0, 128);
}

void ReportMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}

void PagePath(benchmark::State& state, const std::string& overlay) {
  auto form = telquin::CreateImageControl();
  auto text = telquin::CreateImageControl();
  auto main = telquin::CreateImageControl();
  const auto rows = DocumentPage();
  const std::string page_file = TempPath("pages.tif");
  main->SetCompression(telquin::kCompressionCcittG4);
  int pages = 0;
  for (auto _ : state) {
    form->SetPicture(overlay);
    DrawPage(*form, *text, *main, rows);
    main->SetAppendImage(pages % kPagesPerFile != 0);
    main->SaveAs(page_file);
    ++pages;
  }
  state.SetItemsProcessed(pages);
  ReportMemory(state);
  std::remove(page_file.c_str());
}

void BM_PageOnBlankForm(benchmark::State& state) {
  PagePath(state, "");
}
BENCHMARK(BM_PageOnBlankForm)->Unit(benchmark::kMillisecond);

void BM_PageOn200DpiOverlay(benchmark::State& state) {
  // An overlay: a G4 page with a frame and boxes, as forms have.
  const std::string overlay = TempPath("overlay.fxo");
  {
    auto make = telquin::CreateImageControl();
    make->CreateBitmap(1700, 2200, 1);
    make->Invert();
    auto& dc = make->hDC();
    dc.SetBkColor(telquin::Rgb(0, 0, 0));
    telquin::LogFont rule;
    rule.height = 3;
    rule.width = 50;
    dc.SelectObject(dc.CreateFontIndirect(rule));
    for (int y = 40; y < 2200; y += 120)
      dc.TextOut(40, y, std::string(32, ' '));
    make->SetCompression(telquin::kCompressionCcittG4);
    make->SaveAs(overlay);
  }
  PagePath(state, overlay);
  std::remove(overlay.c_str());
}
BENCHMARK(BM_PageOn200DpiOverlay)->Unit(benchmark::kMillisecond);

// libtiff alone: the same finished page, from raw bits to a G4 page.
void BM_LibtiffG4Encode(benchmark::State& state) {
  auto form = telquin::CreateImageControl();
  auto text = telquin::CreateImageControl();
  auto main = telquin::CreateImageControl();
  DrawPage(*form, *text, *main, DocumentPage());
  const auto image = main->hImage();
  const int width = image->Width(), height = image->Height();
  std::vector<uint8_t> raw(static_cast<size_t>((width + 7) / 8) * height, 0);
  std::vector<uint32_t> row(width);
  for (int y = 0; y < height; ++y) {
    image->ReadRow(y, row.data());
    for (int x = 0; x < width; ++x)
      if ((row[x] & 0xFF) < 128)
        raw[static_cast<size_t>(y) * ((width + 7) / 8) + x / 8] |= 0x80 >> (x % 8);
  }
  const std::string path = TempPath("libtiff.tif");
  int pages = 0;
  TIFF* tiff = nullptr;
  for (auto _ : state) {
    if (pages % kPagesPerFile == 0) {
      if (tiff)
        TIFFClose(tiff);
      tiff = TIFFOpen(path.c_str(), "w");
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFWriteEncodedStrip(tiff, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFWriteDirectory(tiff);
    ++pages;
  }
  if (tiff)
    TIFFClose(tiff);
  state.SetItemsProcessed(pages);
  ReportMemory(state);
  std::remove(path.c_str());
}
BENCHMARK(BM_LibtiffG4Encode)->Unit(benchmark::kMillisecond);

// The parts of the page path on their own.
void BM_DrawOnly(benchmark::State& state) {
  auto form = telquin::CreateImageControl();
  auto text = telquin::CreateImageControl();
  auto main = telquin::CreateImageControl();
  const auto rows = DocumentPage();
  for (auto _ : state)
    DrawPage(*form, *text, *main, rows);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

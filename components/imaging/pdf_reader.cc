// The PDF reading process: poppler draws each page in its 1-bit mode, where
// text, lines and solid fills are drawn without anti-aliasing (crisp at fax
// resolution) and everything grey (photos, shading, tints) goes through an
// ordered dither screen.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_protocol.h"

namespace telquin::imaging {
namespace {

// The last complaint of poppler, for the error texts.
std::string last_message;

void KeepMessage(const std::string& message, void*) {
  last_message = message;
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

// Answers one page request.
bool SendPage(int fd, const poppler::document& document, poppler::page_renderer& renderer,
              int index, const PdfLimits& limits) {
  const std::string which = "page " + std::to_string(index + 1);
  last_message.clear();
  std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page)
    return Fail(fd, kPdfDamaged, WithReason(which + " cannot be read"));
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  double width = std::fabs(box.width()), height = std::fabs(box.height());
  const auto orientation = page->orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape)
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
  // Drawn a whole number of words wide: poppler pads 1-bit rows to four
  // bytes but copies them as if unpadded, which shears any other width.
  const poppler::image image =
      renderer.render_page(page.get(), dpi, dpi, 0, 0, reply.words_per_line * 32, reply.height,
                           turn ? poppler::rotate_90 : poppler::rotate_0);
  if (!image.is_valid() || image.format() != poppler::image::format_mono ||
      image.bytes_per_row() != reply.words_per_line * 4 || image.height() < reply.height)
    return Fail(fd, kPdfDamaged, WithReason(which + " cannot be drawn"));
  if (!Reply(fd, reply, ""))
    return false;
  // Rows as Leptonica words (the first dot in the top bit of a word); the
  // dots past the page's width stay white.
  const size_t words = static_cast<size_t>(reply.words_per_line);
  std::vector<uint32_t> dots(words * static_cast<size_t>(reply.height));
  const auto* data = reinterpret_cast<const uint8_t*>(image.const_data());
  const int spare = reply.words_per_line * 32 - reply.width;
  const uint32_t past_edge = spare == 0 ? 0 : (uint32_t{1} << spare) - 1;
  for (int y = 0; y < reply.height; ++y) {
    uint32_t* row = dots.data() + words * static_cast<size_t>(y);
    std::memcpy(row, data + static_cast<size_t>(y) * image.bytes_per_row(), words * 4);
    for (size_t w = 0; w < words; ++w)
      row[w] = __builtin_bswap32(row[w]);
    row[words - 1] |= past_edge;
  }
  if (!WriteAll(fd, dots.data(), dots.size() * sizeof(uint32_t)))
    return false;
  return true;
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

  poppler::set_debug_error_function(KeepMessage, nullptr);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(size)));
  if (!document)
    return Fail(replies, kPdfDamaged, WithReason("is damaged: it cannot be read as a PDF")) ? 0 : 1;
  if (document->is_locked())
    return Fail(replies, kPdfEncrypted, "is encrypted: a password is needed to open it") ? 0 : 1;
  const int pages = document->pages();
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

  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_mono);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, false);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, false);
  renderer.set_render_hint(poppler::page_renderer::text_hinting, true);
  // Hairlines stay one dot wide instead of vanishing.
  renderer.set_line_mode(poppler::page_renderer::line_solid);
  int32_t index = 0;
  while (ReadAll(requests, &index, sizeof index)) {
    if (index < 0 || index >= pages) {
      if (!Fail(replies, kSubscriptOutOfRange,
                "Subscript out of range: page " + std::to_string(index + 1) + " of " +
                    std::to_string(pages)))
        return 1;
      continue;
    }
    if (!SendPage(replies, *document, renderer, index, limits))
      return 1;
  }
  return 0;
}

}  // namespace telquin::imaging

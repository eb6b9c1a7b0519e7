// Image files from outside (overlays, cover sheets, attachments) through the
// image control: load by content, then what the page layout does with a
// form: reduce, scale, merge text onto it and save it as a G4 page.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "image_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0)
    return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  auto form = telquin::CreateImageControl();
  try {
    form->SetPicture("/proc/self/fd/" + std::to_string(fd));
  } catch (const telquin::AppError&) {
    close(fd);
    return 0;
  }
  close(fd);
  try {
    // Keep each run small: only modest images go further.
    if (static_cast<int64_t>(form->ImageWidth()) * form->ImageHeight() > 4'000'000)
      return 0;
    if (form->ImageColors() > 2)
      form->ReduceTo(2, false, true);
    form->ScaleImage(form->ImageWidth() / 2 + 1, form->ImageHeight() / 3 + 1);
    auto text = telquin::CreateImageControl();
    text->CreateBitmap(form->ImageWidth(), form->ImageHeight(), 1);
    text->Invert();
    text->hDC().TextOut(0, 0, "Telquin");
    auto main = telquin::CreateImageControl();
    main->SethImage(form->hImage());
    main->Merge(*text, 3, 2, 0, 128);
    if (main->ImageHeight() < main->ImageWidth())
      main->Rotate(9000, 0);
    main->SetCompression(telquin::kCompressionCcittG4);
    const std::string page = "/tmp/imaging_fuzz_" + std::to_string(getpid()) + ".tif";
    main->SaveAs(page);
    std::remove(page.c_str());
  } catch (const telquin::AppError&) {
  }
  return 0;
}

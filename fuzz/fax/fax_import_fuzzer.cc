// Page files from outside through ImportFiles: any bytes as the page TIFF,
// the fax file written into a folder of the run's own. What comes out must
// be a fax file the engine accepts.

#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app_error.h"
#include "fax_control.h"
#include "fax_image.h"

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
  size_t at;
};

tsize_t Read(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* memory = static_cast<Memory*>(handle);
  size_t left = memory->at < memory->size ? memory->size - memory->at : 0;
  size_t n = std::min(left, static_cast<size_t>(size));
  std::memcpy(buffer, memory->data + memory->at, n);
  memory->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t NoWrite(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  auto* memory = static_cast<Memory*>(handle);
  uint64_t base = whence == SEEK_CUR ? memory->at : whence == SEEK_END ? memory->size : 0;
  memory->at = static_cast<size_t>(base + offset);
  return memory->at;
}
int Close(thandle_t) {
  return 0;
}
toff_t Size(thandle_t handle) {
  return static_cast<Memory*>(handle)->size;
}
int Map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void Unmap(thandle_t, tdata_t, toff_t) {}
void Quiet(const char*, const char*, va_list) {}

// Keeps each run small: pages of at most 4 million dots and 20 pages.
bool Modest(const uint8_t* data, size_t size) {
  Memory memory{data, size, 0};
  TIFF* tiff = TIFFClientOpen("page", "rm", &memory, Read, NoWrite, Seek, Close, Size, Map, Unmap);
  if (tiff == nullptr)
    return true;  // not a TIFF: the import must say so
  bool modest = true;
  int pages = 0;
  do {
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (static_cast<uint64_t>(width) * height > 4'000'000 || ++pages > 20)
      modest = false;
  } while (modest && TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return modest;
}

struct Workspace {
  std::string folder;
  std::unique_ptr<telquin::FaxControl> control;
  Workspace() {
    char name[] = "/tmp/fax_import_fuzz_XXXXXX";
    if (mkdtemp(name) == nullptr)
      abort();
    folder = name;
    // The control opens its store where the run's files are, never the
    // system's.
    setenv("TELQUIN_FAXDB", (folder + "/fax.db").c_str(), 1);
    TIFFSetWarningHandler(Quiet);
    TIFFSetErrorHandler(Quiet);
    control = telquin::CreateFaxControl(telquin::FaxControlRole::kCheck);
  }
  ~Workspace() {
    control.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace workspace;
  if (!Modest(data, size))
    return 0;
  const std::string page = workspace.folder + "/PAGE.TIF";
  const std::string fax = workspace.folder + "/PAGE.FMF";
  FILE* out = std::fopen(page.c_str(), "wb");
  if (out == nullptr)
    abort();
  bool written = std::fwrite(data, 1, size, out) == size;
  if (std::fclose(out) != 0 || !written)
    abort();
  std::remove(fax.c_str());
  bool imported = false;
  try {
    workspace.control->ImportFiles(fax, page, 0);
    imported = true;
  } catch (const telquin::AppError&) {
    // A page file that cannot be faxed: refused with an error, nothing written.
    if (access(fax.c_str(), F_OK) == 0)
      abort();
  }
  if (imported) {
    // A fax file that was written is one the engine takes, 1728 dots wide.
    try {
      if (telquin::fax::CheckFaxFile(fax) < 1)
        abort();
      for (const telquin::fax::Bitmap& fax_page : telquin::fax::ReadTiffPages(fax))
        if (fax_page.width != telquin::fax::kFaxWidth)
          abort();
    } catch (const telquin::AppError&) {
      abort();
    }
  }
  std::remove(fax.c_str());
  std::remove(page.c_str());
  return 0;
}

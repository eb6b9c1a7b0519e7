#pragma once
// The fax page file an image control writes (SaveAs with CCITT Group 4): a
// multi-page TIFF written through one open handle. Opening a TIFF to append
// walks its whole chain of pages, so a file of n pages written by reopening
// costs n^2; the handle stays open between pages instead, and is used again
// only while the file at the path is still exactly what it left there.

#include <sys/types.h>
#include <tiffio.h>

#include <ctime>
#include <string>

#include "image_data.h"

namespace telquin::imaging {

class PageFile {
 public:
  PageFile() = default;
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // Writes the image as a fax page (1-bit, 1 is black, no colour table,
  // 200 x 200 dpi): a new file at `path` (written beside it and renamed over
  // it), or the next page of `path` (created when missing). Failures name
  // the file: a file that cannot be created or opened by its errno number
  // (53, 70, 75, 76), one that is not a TIFF or cannot take the page with
  // kImageWriteFailed.
  void Save(const ImageData& image, const std::string& path, bool append);

  // Lets go of the open file (the next page opens it again).
  void Close();

 private:
  // True when `path` still names the file held open, unchanged since the
  // last page was written to it.
  bool StillHolds(const std::string& path) const;
  // fd, when given, is the file already open (and taken over, closed on
  // failure too).
  void Open(const std::string& path, const char* mode, const std::string& shown_path, int fd = -1);
  void Append(const std::vector<uint8_t>& data, int width, int height,
              const std::string& shown_path);
  void Remember();

  TIFF* tiff_ = nullptr;
  std::string path_;
  std::string message_;  // libtiff's first error while the file is open
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = -1;
  timespec modified_{};
};

}  // namespace telquin::imaging

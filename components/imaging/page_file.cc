/*
 * Saves fax pages as Group 4 TIFF and keeps the libtiff handle open between calls, so a run of
 * pages added to one file need not reopen it. Save turns the image into two-colour G4 data, picks
 * the kept handle, an existing file or a temporary one, and passes the data to Append. Remember
 * then records the file's identity, size and time, which StillHolds compares before the handle is
 * used again. Failures are raised as AppError, with libtiff's own message added when there is one.
 */
#include "page_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "g4_codec.h"

namespace telquin::imaging {

namespace {

// Keeps the first message since the last clear, because later ones tend to be consequences of it.
// Returning 1 tells libtiff the error is handled, so nothing reaches its global handler.
int KeepError(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  auto* message = static_cast<std::string*>(user_data);
  if (message->empty())
    *message = std::string(module ? module : "libtiff") + ": " + text;
  return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

AppError WriteError(int error, const std::string& path) {
  const std::string text = "cannot write the page file '" + path + "': " + std::strerror(error);
  switch (error) {
    // The opens here pass O_CREAT, so ENOENT means a folder on the way is missing, not the file
    // itself.
    case ENOENT:
      return AppError(kPathNotFound, "Path not found: " + text);
    case EACCES:
    case EPERM:
      return AppError(kPermissionDenied, "Permission denied: " + text);
    default:
      return AppError(kPathFileAccessError, "Path/File access error: " + text);
  }
}

// A bare "fax.tif" has an empty parent; "." keeps the temporary file in the current folder instead
// of at the root.
std::string Directory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// A new page file is written beside its final name and renamed over it, so a
// reader never sees half of it.
std::string NewTemporary(const std::string& path) {
  // The process id separates processes and the counter separates calls and threads: process 4711
  // saving "out/fax.tif" first tries "out/.page4711.0.tmp".
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::string temp = Directory(path) + "/.page" + std::to_string(::getpid()) + "." +
                       std::to_string(counter++) + ".tmp";
    // O_EXCL makes the call fail rather than take over an existing file; the empty file then
    // reserves the name until libtiff opens it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    if (errno != EEXIST || attempt > 100)
      throw WriteError(errno, path);
  }
}

// The page file to add to, opened here rather than by libtiff so the error
// says why not, and so no link can lead the pages elsewhere.
int OpenForAppend(const std::string& path) {
  // O_RDWR because libtiff has to read the existing directories to link a new page after them.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    if (errno == ELOOP)
      throw AppError(kPathFileAccessError, "Path/File access error: cannot write the page file '" +
                                               path + "': it is a symbolic link");
    throw WriteError(errno, path);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw WriteError(error, path);
  }
  // O_NONBLOCK lets a FIFO or device open without waiting, so the kind of file is checked
  // afterwards.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw AppError(kPathFileAccessError, "Path/File access error: cannot write the page file '" +
                                             path + "': it is not a plain file");
  }
  return fd;
}

}  // namespace

PageFile::~PageFile() {
  Close();
}

void PageFile::Close() {
  if (tiff_ != nullptr)
    TIFFClose(tiff_);
  tiff_ = nullptr;
  path_.clear();
}

// lstat, so a link put in the file's place does not match. A file replaced, resized or touched by
// someone else also fails the test, and Save opens it afresh.
bool PageFile::StillHolds(const std::string& path) const {
  struct stat info {};
  return tiff_ != nullptr && path == path_ && ::lstat(path.c_str(), &info) == 0 &&
         info.st_dev == device_ && info.st_ino == inode_ && info.st_size == size_ &&
         info.st_mtim.tv_sec == modified_.tv_sec && info.st_mtim.tv_nsec == modified_.tv_nsec;
}

// Sets tiff_ and path_, or throws with tiff_ null. The error handler keeps the address of
// message_, so this object must stay where it is while the handle is open.
void PageFile::Open(const std::string& path, const char* mode, const std::string& shown_path,
                    int fd) {
  message_.clear();
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, &message_);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, nullptr);
  tiff_ = fd >= 0 ? TIFFFdOpenExt(fd, path.c_str(), mode, options)
                  : TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
  // On success the descriptor belongs to the handle and TIFFClose closes it; on failure it is
  // still ours.
  if (tiff_ == nullptr && fd >= 0)
    ::close(fd);
  if (tiff_ == nullptr)
    throw AppError(
        kImageWriteFailed,
        std::string(*mode == 'a' ? "cannot add a page to" : "cannot write the page file") + " '" +
            shown_path + "'" + (message_.empty() ? "" : ": " + message_));
  path_ = path;
}

void PageFile::Append(const std::vector<uint8_t>& data, int width, int height,
                      const std::string& shown_path) {
  message_.clear();
  // Writing a directory starts a new one with default tags, so the full set is given again for
  // each page.
  TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds the whole page, matching the single raw strip 0 written below.
  TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
  TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, 200.0F);
  TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, 200.0F);
  TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const auto size = static_cast<tmsize_t>(data.size());
  // The data is already G4, so it goes in raw, without libtiff's encoder.
  const bool written =
      TIFFWriteRawStrip(tiff_, 0, const_cast<uint8_t*>(data.data()), size) == size &&
      TIFFWriteDirectory(tiff_) != 0;
  if (!written) {
    // Copied before Close, which can itself cause libtiff to report an error.
    const std::string reason = message_;
    Close();
    throw AppError(kImageWriteFailed, "cannot write a page to '" + shown_path + "'" +
                                          (reason.empty() ? "" : ": " + reason));
  }
}

void PageFile::Remember() {
  struct stat info {};
  // The page is already written, so a failure here only drops the handle and the next append
  // reopens the file.
  if (::fstat(TIFFFileno(tiff_), &info) != 0) {
    Close();
    return;
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
  size_ = info.st_size;
  modified_ = info.st_mtim;
}

void PageFile::Save(const ImageData& image, const std::string& path, bool append) {
  // A two-colour image is encoded straight from its dots; any other is
  // brought to two colours first.
  PixPtr mask;
  const PIX* dots = image.pix();
  bool black_is_zero = false;
  // The depth test comes first because a 32-bit image has no palette to index.
  const bool dark0 = image.BitDepth() == 1 && Brightness(image.palette()[0]) < 128;
  const bool dark1 = image.BitDepth() == 1 && Brightness(image.palette()[1]) < 128;
  // With white at 0 and pure red at 1 (brightness 76), dark1 alone is true and red is written as
  // black. If both entries fall on the same side of 128, DarkMask decides instead, with 1 as
  // black.
  if (image.BitDepth() == 1 && dark0 != dark1) {
    black_is_zero = dark0;
  } else {
    mask = DarkMask(image, 128);
    dots = mask.get();
  }
  const std::vector<uint8_t> data =
      EncodeG4(pixGetData(const_cast<PIX*>(dots)), pixGetWpl(const_cast<PIX*>(dots)), image.Width(),
               image.Height(), black_is_zero);

  if (append && StillHolds(path)) {
    Append(data, image.Width(), image.Height(), path);
    Remember();
    return;
  }
  Close();
  if (append) {
    Open(path, "a", path, OpenForAppend(path));
    Append(data, image.Width(), image.Height(), path);
    Remember();
    return;
  }
  const std::string temp = NewTemporary(path);
  try {
    Open(temp, "w", path);
    Append(data, image.Width(), image.Height(), path);
  } catch (...) {
    // Does nothing if Append has already closed the handle.
    Close();
    ::unlink(temp.c_str());
    throw;
  }
  // The open handle follows the file through the rename, so it need not be reopened.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    Close();
    ::unlink(temp.c_str());
    throw WriteError(error, path);
  }
  // The handle now writes the file at its final name.
  path_ = path;
  Remember();
}

}  // namespace telquin::imaging

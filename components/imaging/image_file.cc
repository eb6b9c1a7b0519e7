#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace telquin::imaging {

namespace {

// Images loaded from files stay within these limits, so that one image and
// the work done on it (colour reduction, scaling, a page drawn over it) keep
// the program well under 300 MB: a compressed file of a few hundred KB can
// ask for gigabytes. A form of a letter page in grey at 600 dpi (34 million
// dots) or in colour at 400 dpi (60 MB) still loads.
constexpr int64_t kMaxLoadDots = 40'000'000;
constexpr int64_t kMaxLoadBytes = int64_t{64} << 20;
// Files larger than this hold more than the limits above allow.
constexpr int64_t kMaxFileBytes = kMaxLoadBytes + (int64_t{1} << 20);

void SilenceLibrary() {
  // Leptonica reports every failure on stderr; ours are raised as errors.
  static const bool silenced = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    return true;
  }();
  (void)silenced;
}

AppError FileError(int error, const std::string& what, const std::string& path) {
  const std::string text = what + " '" + path + "': " + std::strerror(error);
  switch (error) {
    case ENOENT:
      return what.rfind("cannot write", 0) == 0
                 ? AppError(kPathNotFound, "Path not found: " + text)
                 : AppError(kFileNotFound, "File not found: " + text);
    case EACCES:
    case EPERM:
      return AppError(kPermissionDenied, "Permission denied: " + text);
    default:
      return AppError(kPathFileAccessError, "Path/File access error: " + text);
  }
}

AppError Unreadable(const std::string& name, const std::string& why) {
  return AppError(kImageUnreadable, "cannot read the image '" + name + "': " + why);
}

// Refuses, before decoding, an image beyond the load limits.
void CheckLoadSize(int64_t width, int64_t height, int depth, const std::string& name) {
  const int64_t dots = width * height;
  const int64_t bytes = dots * std::max(depth, 1) / 8;
  if (dots > kMaxLoadDots || bytes > kMaxLoadBytes)
    throw Unreadable(name, "the image is too large to load: " + std::to_string(width) + " x " +
                               std::to_string(height) + " dots at " + std::to_string(depth) +
                               " bits (" + std::to_string(bytes >> 20) + " MB); up to " +
                               std::to_string(kMaxLoadDots / 1'000'000) + " million dots and " +
                               std::to_string(kMaxLoadBytes >> 20) + " MB are loaded");
}

const char* FormatName(int format) {
  switch (format) {
    case IFF_BMP:
      return "BMP";
    case IFF_JFIF_JPEG:
      return "JPEG";
    case IFF_PNG:
      return "PNG";
    case IFF_PNM:
      return "PNM";
    case IFF_GIF:
      return "GIF";
    default:
      return L_FORMAT_IS_TIFF(format) ? "TIFF" : nullptr;
  }
}

std::string Directory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Netpbm images are read here: Leptonica's reader skips every blank after
// the header, so a raster whose first byte is a blank's code (a row starting
// with grey level 32, say) does not load.
class PnmReader {
 public:
  PnmReader(const uint8_t* data, size_t size, const std::string& name)
      : data_(data), size_(size), name_(name) {}

  std::shared_ptr<ImageData> Read() {
    const int type = data_[1] - '0';
    if (data_[0] != 'P' || type < 1 || type > 6)
      throw Unreadable(
          name_, "PNM type P" + std::string(1, static_cast<char>(data_[1])) + " is not supported");
    pos_ = 2;
    const int64_t width = Number(), height = Number();
    const bool bitmap = type == 1 || type == 4;
    const int64_t max_value = bitmap ? 1 : Number();
    if (max_value < 1 || max_value > 65535)
      throw Unreadable(name_,
                       "the PNM maximum value " + std::to_string(max_value) + " is out of range");
    const int depth = bitmap ? 1 : (type == 3 || type == 6) ? 32 : 8;
    try {
      CheckSize(width, height, depth, "an image");
    } catch (const AppError& e) {
      throw Unreadable(name_, e.description());
    }
    CheckLoadSize(width, height, depth, name_);
    const bool binary = type >= 4;
    if (binary) {
      if (pos_ >= size_ || !std::isspace(data_[pos_]))
        throw Damaged();
      ++pos_;  // exactly one blank before the raster
    }
    PixPtr pix = NewPix(static_cast<int>(width), static_cast<int>(height), depth, "an image");
    const int wpl = pixGetWpl(pix.get());
    const int channels = depth == 32 ? 3 : 1;
    const int sample_bytes = max_value > 255 ? 2 : 1;
    for (int y = 0; y < height; ++y) {
      l_uint32* line = pixGetData(pix.get()) + static_cast<size_t>(y) * wpl;
      if (bitmap && binary) {
        const size_t bytes = static_cast<size_t>((width + 7) / 8);
        if (size_ - pos_ < bytes)
          throw Damaged();
        for (size_t i = 0; i < bytes; ++i)
          SET_DATA_BYTE(line, i, data_[pos_ + i]);
        pos_ += bytes;
        continue;
      }
      for (int x = 0; x < width; ++x) {
        int sample[3] = {0, 0, 0};
        for (int c = 0; c < channels; ++c) {
          int64_t value;
          if (!binary) {
            value = bitmap ? BitmapDigit() : Number();
          } else {
            if (size_ - pos_ < static_cast<size_t>(sample_bytes))
              throw Damaged();
            value = sample_bytes == 2 ? (data_[pos_] << 8) | data_[pos_ + 1] : data_[pos_];
            pos_ += sample_bytes;
          }
          if (value > max_value)
            throw Damaged();
          sample[c] = static_cast<int>(value * 255 / max_value);
        }
        if (bitmap) {
          if (sample[0])
            SET_DATA_BIT(line, x);
        } else if (depth == 8) {
          SET_DATA_BYTE(line, x, sample[0]);
        } else {
          composeRGBPixel(sample[0], sample[1], sample[2], &line[x]);
        }
      }
    }
    if (depth == 32)
      pixSetSpp(pix.get(), 3);
    pixSetPadBits(pix.get(), 0);
    return FromLeptonica(std::move(pix));
  }

 private:
  AppError Damaged() const {
    return Unreadable(name_, "the PNM data is damaged or shorter than its header says");
  }
  void SkipBlanks() {
    while (pos_ < size_) {
      if (data_[pos_] == '#') {
        while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r')
          ++pos_;
      } else if (std::isspace(data_[pos_])) {
        ++pos_;
      } else {
        return;
      }
    }
  }
  int64_t Number() {
    SkipBlanks();
    if (pos_ >= size_ || !std::isdigit(data_[pos_]))
      throw Damaged();
    int64_t value = 0;
    while (pos_ < size_ && std::isdigit(data_[pos_])) {
      value = value * 10 + (data_[pos_++] - '0');
      if (value > 1'000'000)
        throw Damaged();
    }
    return value;
  }
  // Plain bitmaps may write their digits without blanks between them.
  int BitmapDigit() {
    SkipBlanks();
    if (pos_ >= size_ || (data_[pos_] != '0' && data_[pos_] != '1'))
      throw Damaged();
    return data_[pos_++] - '0';
  }

  const uint8_t* data_;
  size_t size_;
  const std::string& name_;
  size_t pos_ = 0;
};

// Leptonica learns a GIF's size only by decoding all of it, and the decoder
// allocates whatever each image in the file claims; so every image
// descriptor is checked first.
void CheckGifSizes(const uint8_t* data, size_t size, const std::string& name) {
  auto damaged = [&] { return Unreadable(name, "the GIF data is damaged"); };
  auto word = [&](size_t at) { return data[at] | (data[at + 1] << 8); };
  if (size < 13)
    throw damaged();
  CheckSize(word(6), word(8), 8, "a GIF screen");
  CheckLoadSize(word(6), word(8), 8, name);
  size_t pos = 13;
  if (data[10] & 0x80)
    pos += 3u << ((data[10] & 7) + 1);
  auto skip_sub_blocks = [&] {
    while (pos < size && data[pos] != 0)
      pos += data[pos] + 1u;
    ++pos;
  };
  while (pos < size) {
    const uint8_t kind = data[pos++];
    if (kind == 0x3B)
      return;            // trailer
    if (kind == 0x21) {  // extension: label, then data blocks
      ++pos;
      skip_sub_blocks();
    } else if (kind == 0x2C) {  // image descriptor
      if (size - pos < 10)
        throw damaged();
      CheckSize(word(pos + 4), word(pos + 6), 8, "a GIF image");
      CheckLoadSize(word(pos + 4), word(pos + 6), 8, name);
      const uint8_t flags = data[pos + 8];
      pos += 9;
      if (flags & 0x80)
        pos += 3u << ((flags & 7) + 1);
      ++pos;  // LZW code size
      skip_sub_blocks();
    } else {
      throw damaged();
    }
  }
}

}  // namespace

std::shared_ptr<ImageData> DecodeImage(const uint8_t* data, size_t size, const std::string& name) {
  SilenceLibrary();
  if (size < 4)
    throw Unreadable(name, "the file is too short to be an image");
  // The format is told by the first 12 bytes; a tiny Netpbm file has fewer.
  uint8_t head[12] = {};
  std::memcpy(head, data, std::min<size_t>(size, sizeof head));
  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(head, &format);
  const char* format_name = FormatName(format);
  if (format_name == nullptr)
    throw Unreadable(name, "not a TIFF, PNG, BMP, JPEG, PNM or GIF image");

  if (format == IFF_PNM)
    return PnmReader(data, size, name).Read();

  // The size is checked before decoding: a small file can ask for a huge
  // image.
  if (format == IFF_GIF) {
    try {
      CheckGifSizes(data, size, name);
    } catch (const AppError& e) {
      if (e.number() == kImageUnreadable)
        throw;
      throw Unreadable(name, e.description());
    }
  }
  l_int32 header_format = 0, width = 0, height = 0, bps = 0, spp = 0, iscmap = 0;
  if (pixReadHeaderMem(data, size, &header_format, &width, &height, &bps, &spp, &iscmap) != 0)
    throw Unreadable(name, std::string("the ") + format_name + " header is damaged");
  const int depth = spp >= 3 ? 32 : std::max(bps * spp, 1);
  try {
    CheckSize(width, height, depth, "an image");
  } catch (const AppError& e) {
    throw Unreadable(name, e.description());
  }
  CheckLoadSize(width, height, depth, name);

  PIX* pix = pixReadMem(data, size);
  if (pix == nullptr)
    throw Unreadable(name, std::string("the ") + format_name + " data is damaged or not supported");
  if (pixGetWidth(pix) != width || pixGetHeight(pix) != height) {
    pixDestroy(&pix);
    throw Unreadable(name, std::string("the ") + format_name + " data does not match its header");
  }
  try {
    auto image = FromLeptonica(PixPtr(pix));
    if (image->XRes() < 0 || image->XRes() > 100000 || image->YRes() < 0 || image->YRes() > 100000)
      pixSetResolution(image->pix(), 0, 0);
    return image;
  } catch (const AppError& e) {
    throw Unreadable(name, e.description());
  }
}

std::shared_ptr<ImageData> LoadImageFile(const std::string& path) {
  // Without blocking: a FIFO or a device under an image's name must not
  // hang the program; it is refused below for what it is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    throw FileError(errno, "cannot open the image", path);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileError(error, "cannot read the image", path);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw Unreadable(path, S_ISFIFO(info.st_mode)  ? "it is a FIFO, not a plain file"
                           : S_ISDIR(info.st_mode) ? "it is a folder, not a plain file"
                           : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)
                               ? "it is a device, not a plain file"
                               : "it is not a plain file");
  }
  if (info.st_size > kMaxFileBytes) {
    ::close(fd);
    throw Unreadable(path,
                     "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw FileError(error, "cannot read the image", path);
    }
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  bytes.resize(done);
  return DecodeImage(bytes.data(), bytes.size(), path);
}

namespace {

// A new file is written beside its final name and renamed over it, so a
// reader never sees half a page file.
template <typename Write>
void WriteNewFile(const std::string& path, Write write) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = Directory(path) + "/.page" + std::to_string(::getpid()) + "." +
           std::to_string(counter++) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt > 100)
      throw FileError(errno, "cannot write the page file", path);
  }
  try {
    write(temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw FileError(error, "cannot write the page file", path);
  }
}

// Finds out before libtiff does whether the file can be written, so the
// error says why not.
void CheckWritable(const std::string& path) {
  // A page is never added through a link: it could lead anywhere.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0)
    throw FileError(errno, "cannot write the page file", path);
  ::close(fd);
}

}  // namespace

void WriteTiffPage(const ImageData& image, const std::string& path, int compression, bool append) {
  SilenceLibrary();
  if (compression != kCompressionNone)
    throw AppError(kInvalidProcedureCall, "Invalid procedure call or argument: compression " +
                                              std::to_string(compression) +
                                              " is not supported here (0 none; G4 pages are "
                                              "written by PageFile)");
  PixPtr with_palette;
  PIX* out = image.pix();
  if (image.HasPalette()) {
    with_palette = WithColormap(image);
    out = with_palette.get();
  }
  auto write = [&](const std::string& file, const char* mode) {
    if (pixWriteTiff(file.c_str(), out, IFF_TIFF, mode) != 0)
      throw AppError(kImageWriteFailed, std::string(*mode == 'a' ? "cannot add a page to '"
                                                                 : "cannot write the page file '") +
                                            path + "': it is not a TIFF file or is damaged");
  };
  if (append) {
    CheckWritable(path);
    write(path, "a");
  } else {
    WriteNewFile(path, [&](const std::string& temp) { write(temp, "w"); });
  }
}

}  // namespace telquin::imaging

// The document of a job, read byte by byte, and its lines.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "page.h"
#include "run_directory.h"

namespace telquin {
namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

TextDocument::TextDocument(const std::string& path) : path_(path) {
  // Non-blocking, so that a FIFO under a document's name cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Nothing needs closing here, as no descriptor was obtained.
  if (fd < 0)
    throw FileError(errno, "open", path);
  Adopt(fd);
}

TextDocument::TextDocument(int fd, const std::string& path) : path_(path) {
  Adopt(fd);
}

// Owns the descriptor from its first line. A throwing constructor gets no destructor call, so a
// refused descriptor must be closed here.
void TextDocument::Adopt(int fd) {
  fd_ = fd;
  struct stat info;
  int error = 0;
  if (::fstat(fd_, &info) != 0)
    error = errno;
  else if (!S_ISREG(info.st_mode))
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  if (error != 0) {
    ::close(fd_);
    fd_ = -1;
    throw FileError(error, "open", path_);
  }
  // Fixed for the life of the object: bytes added to the file later are not read.
  length_ = info.st_size;
}

TextDocument::~TextDocument() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Overwrites the whole buffer, so it may run only when every buffered byte has been handed out.
void TextDocument::Fill() {
  if (buffer_.empty())
    buffer_.resize(kReadSize);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      buffered_ = static_cast<size_t>(got);
      next_ = 0;
      return;
    }
    if (got == 0)
      break;
    // A read interrupted by a signal is tried again.
    if (errno != EINTR)
      throw FileError(errno, "read", path_);
  }
  // The file is shorter than it was when opened.
  throw AppError(kInputPastEndOfFile, "Input past end of file: '" + path_ + "' ends at byte " +
                                          std::to_string(position_));
}

unsigned char TextDocument::ReadByte() {
  if (position_ >= length_)
    throw AppError(kInputPastEndOfFile, "Input past end of file: '" + path_ + "' has " +
                                            std::to_string(length_) + " bytes");
  // Both start at 0, so the first call fills the buffer as well.
  if (next_ == buffered_)
    Fill();
  ++position_;
  return buffer_[next_++];
}

std::string GetNextLine(TextDocument& document, bool& form_feed, bool& end_of_file,
                        PageReporter& reporter) {
  form_feed = false;
  end_of_file = false;
  try {
    std::string line;
    for (;;) {
      const unsigned char c = document.ReadByte();
      if (c > 13)
        line.push_back(static_cast<char>(c));
      else if (c == 12)
        form_feed = true;
      // Tested after the byte is taken, so a last line without a line feed ends normally. An empty
      // document fails in its first ReadByte instead.
      if (c == 12 || c == 10 || document.position() >= document.length())
        break;
    }
    // A line feed as the last byte sets this with its own line, so no extra empty line follows. It
    // can be set together with form_feed.
    if (document.position() == document.length())
      end_of_file = true;
    return line;
  } catch (const AppError& error) {
    reporter.ReportFailure("GetNextLine", "", error);
    throw;
  }
}

}  // namespace telquin

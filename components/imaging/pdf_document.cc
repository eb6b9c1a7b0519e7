// PDF pages through a reading process of their own: the caller's side. The
// process is forked per document, holds only the PDF and its socket, and is
// killed when a page takes too long or it grows past its memory bound.
#include "pdf_document.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_data.h"
#include "pdf_protocol.h"

namespace telquin {
namespace {

using imaging::PdfReply;
using Clock = std::chrono::steady_clock;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

long long PagesOf(const char* statm_path, int field) {
  FILE* file = std::fopen(statm_path, "r");
  if (file == nullptr)
    return -1;
  long long values[2] = {-1, -1};
  if (std::fscanf(file, "%lld %lld", &values[0], &values[1]) != 2)
    values[0] = values[1] = -1;
  std::fclose(file);
  return values[field] < 0 ? -1 : values[field] * sysconf(_SC_PAGESIZE);
}

// Opens a file a job names: a symbolic link at the end of the path, a pipe or
// a device is refused, and opening never waits on a FIFO.
int OpenPlainFile(const std::string& path, long not_found_number) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      throw AppError(not_found_number, "File not found: " + Quoted(path));
    if (error == EACCES || error == EPERM)
      throw AppError(kPermissionDenied, "Permission denied: cannot open " + Quoted(path));
    if (error == ELOOP)
      throw AppError(kPathFileAccessError,
                     "Path/File access error: " + Quoted(path) + " is a symbolic link");
    throw AppError(kPathFileAccessError,
                   "Path/File access error: cannot open " + Quoted(path) + ": " + strerror(error));
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw AppError(kPathFileAccessError,
                   "Path/File access error: " + Quoted(path) + " is not a plain file");
  }
  return fd;
}

// Runs in the forked process: cut off from everything of the caller's.
[[noreturn]] void BecomeReader(int pdf_fd, int socket_fd, const PdfLimits& limits) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
#if !defined(__SANITIZE_ADDRESS__)
  // The address space it has now (the caller's, copied) plus the bound. With
  // the address sanitizer the shadow memory is counted too, so there the
  // caller's watch of the resident size is the only bound.
  const long long size = PagesOf("/proc/self/statm", 0);
  if (size > 0) {
    const rlim_t bound = static_cast<rlim_t>(size + limits.memory_bytes);
    rlimit memory{bound, bound};
    setrlimit(RLIMIT_AS, &memory);
  }
#endif
  // Only the PDF (3) and the socket (4) stay open.
  const int pdf_high = fcntl(pdf_fd, F_DUPFD, 100);
  const int socket_high = fcntl(socket_fd, F_DUPFD, 100);
  if (pdf_high < 0 || socket_high < 0 || dup2(pdf_high, 3) < 0 || dup2(socket_high, 4) < 0)
    _exit(2);
  close_range(5, ~0U, 0);
  int status = 3;
  try {
    status = imaging::RunPdfReader(3, 4, 4, limits);
  } catch (...) {
  }
  _exit(status);
}

class PdfProcess final : public PdfDocument {
 public:
  // Takes `pdf_fd` over.
  PdfProcess(int pdf_fd, std::string path, const PdfLimits& limits)
      : path_(std::move(path)), limits_(limits), pdf_fd_(pdf_fd) {
    try {
      pages_ = Start();
    } catch (...) {
      // No destructor runs for an object not yet made.
      Stop();
      ::close(pdf_fd_);
      throw;
    }
  }

  ~PdfProcess() override {
    Stop();
    ::close(pdf_fd_);
  }

  const std::string& Path() const override { return path_; }
  int PageCount() const override { return pages_; }

  ImageHandle RenderPage(int index) override {
    const std::string which = "page " + std::to_string(index + 1);
    if (index < 0 || index >= pages_)
      throw AppError(kSubscriptOutOfRange, "Subscript out of range: " + which + " of " +
                                               Quoted(path_) + ", which has " +
                                               std::to_string(pages_) + " pages");
    if (pid_ <= 0)
      throw AppError(kPdfRendererFailed,
                     "the reading of " + Quoted(path_) + " has already stopped: " + stopped_);
    // A reader's caches grow with the pages it has drawn: a fresh one once
    // it has grown by a few MB, or after many pages, keeps the memory of a
    // long document flat. Not more often: a fresh reader finds the fonts and
    // rasterises the glyphs again, which costs as much as dozens of pages.
    if (drawn_ >= kPagesPerReader ||
        (first_resident_ > 0 && last_resident_ - first_resident_ > kReaderGrowthBytes)) {
      Stop();
      if (Start() != pages_)
        Lost("opening it again");
    }
    ++drawn_;
    const int32_t request = index;
    deadline_ = Clock::now() + Seconds();
    if (::send(socket_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request)
      Lost("drawing " + which);
    const PdfReply reply = Receive("drawing " + which);
    if (reply.width <= 0 || reply.height <= 0 || reply.words_per_line != (reply.width + 31) / 32)
      Lost("drawing " + which);
    imaging::CheckSize(reply.width, reply.height, 1, "a PDF page");
    imaging::PixPtr pix = imaging::NewPix(reply.width, reply.height, 1, "a PDF page");
    if (pixGetWpl(pix.get()) != reply.words_per_line)
      Lost("drawing " + which);
    ReadExactly(pixGetData(pix.get()),
                static_cast<size_t>(reply.height) * reply.words_per_line * sizeof(uint32_t),
                "drawing " + which);
    last_resident_ = PagesOf(("/proc/" + std::to_string(pid_) + "/statm").c_str(), 1);
    if (drawn_ == 1)
      first_resident_ = last_resident_;
    pixSetResolution(pix.get(), imaging::kPdfResolution, imaging::kPdfResolution);
    return std::make_shared<imaging::ImageData>(std::move(pix), imaging::BlackWhite());
  }

 private:
  static constexpr int kPagesPerReader = 500;
  static constexpr long long kReaderGrowthBytes = 16 << 20;

  // Forks a reader on the open PDF; its page count once it has opened it.
  int Start() {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
      throw AppError(kPdfRendererFailed,
                     "cannot start reading " + Quoted(path_) + ": " + strerror(errno));
    baseline_ = PagesOf("/proc/self/statm", 1);
    pid_ = fork();
    if (pid_ == 0) {
      ::close(sockets[0]);
      BecomeReader(pdf_fd_, sockets[1], limits_);
    }
    const int fork_error = errno;
    ::close(sockets[1]);
    socket_ = sockets[0];
    if (pid_ < 0) {
      ::close(socket_);
      socket_ = -1;
      throw AppError(kPdfRendererFailed,
                     "cannot start reading " + Quoted(path_) + ": " + strerror(fork_error));
    }
    drawn_ = 0;
    first_resident_ = last_resident_ = -1;
    deadline_ = Clock::now() + Seconds();
    return Receive("opening it").pages;
  }

  std::chrono::milliseconds Seconds() const {
    return std::chrono::milliseconds(static_cast<long long>(limits_.page_seconds * 1000));
  }

  PdfReply Receive(const std::string& doing) {
    PdfReply reply;
    ReadExactly(&reply, sizeof reply, doing);
    std::string text;
    if (reply.text_length < 0 || reply.text_length > 4096)
      Lost(doing);
    text.resize(static_cast<size_t>(reply.text_length));
    ReadExactly(text.data(), text.size(), doing);
    if (reply.number != 0) {
      const long number = reply.number;
      if (number == kSubscriptOutOfRange)
        throw AppError(number, text + " in " + Quoted(path_));
      // The file is named first: "'/run/A.PDF' is encrypted: ..." or
      // "page 3 of '/run/A.PDF' is ...".
      if (text.rfind("page ", 0) == 0) {
        const size_t space = text.find(' ', 5);
        throw AppError(number, text.substr(0, space) + " of " + Quoted(path_) + text.substr(space));
      }
      throw AppError(number, Quoted(path_) + " " + text);
    }
    return reply;
  }

  void ReadExactly(void* data, size_t size, const std::string& doing) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
      const auto now = Clock::now();
      if (now >= deadline_)
        Limit(doing, "took longer than " + Number(limits_.page_seconds) + " seconds");
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd ready{socket_, POLLIN, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 100) + 1));
      if (n < 0 && errno != EINTR)
        Lost(doing);
      if (n <= 0) {
        // Still working: a look at how much it holds now.
        const long long resident = PagesOf(("/proc/" + std::to_string(pid_) + "/statm").c_str(), 1);
        if (resident > 0 && baseline_ > 0 && resident - baseline_ > limits_.memory_bytes)
          Limit(doing,
                "needed more than " + std::to_string(limits_.memory_bytes >> 20) + " MB of memory");
        continue;
      }
      const ssize_t got = ::recv(socket_, bytes, size, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (got <= 0)
        Lost(doing);
      bytes += got;
      size -= static_cast<size_t>(got);
    }
  }

  static std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }

  [[noreturn]] void Limit(const std::string& doing, const std::string& what) {
    Stop();
    stopped_ = "it " + what;
    throw AppError(kPdfLimit, Quoted(path_) + ": " + doing + " " + what +
                                  "; the PDF may be built to exhaust its reader (a PDF bomb)");
  }

  // The process ended or spoke out of turn.
  [[noreturn]] void Lost(const std::string& doing) {
    const int status = Stop();
    std::string how = "stopped";
    if (WIFSIGNALED(status))
      how = "ended on signal " + std::to_string(WTERMSIG(status)) + " (" +
            strsignal(WTERMSIG(status)) + ")";
    else if (WIFEXITED(status))
      how = "ended with status " + std::to_string(WEXITSTATUS(status));
    stopped_ = how;
    // Running out of its memory bound ends the process from inside.
    throw AppError(kPdfLimit, Quoted(path_) + ": its reader " + how + " while " + doing +
                                  " (out of its " + std::to_string(limits_.memory_bytes >> 20) +
                                  " MB of memory, or a page it cannot draw)");
  }

  int Stop() {
    int status = 0;
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }

  std::string path_;
  PdfLimits limits_;
  int pdf_fd_ = -1;
  int drawn_ = 0;  // pages the running reader has drawn
  // Its resident bytes after its first page and after its last.
  long long first_resident_ = -1, last_resident_ = -1;
  pid_t pid_ = -1;
  int socket_ = -1;
  int pages_ = 0;
  long long baseline_ = -1;
  Clock::time_point deadline_{};
  std::string stopped_;
};

}  // namespace

PdfLimits PdfLimits::FromEnvironment() {
  PdfLimits limits;
  if (const char* seconds = std::getenv("TELQUIN_PDF_PAGE_SECONDS")) {
    const double value = std::atof(seconds);
    if (value > 0)
      limits.page_seconds = value;
  }
  if (const char* megabytes = std::getenv("TELQUIN_PDF_MEMORY_MB")) {
    const long long value = std::atoll(megabytes);
    if (value > 0)
      limits.memory_bytes = value << 20;
  }
  return limits;
}

std::unique_ptr<PdfDocument> OpenPdfDocument(const std::string& path, const PdfLimits& limits) {
  return std::make_unique<PdfProcess>(OpenPlainFile(path, kFileNotFound), path, limits);
}

std::unique_ptr<PdfDocument> OpenPdfDocument(int fd, const std::string& path,
                                             const PdfLimits& limits) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    throw AppError(kPdfRendererFailed,
                   "cannot start reading " + Quoted(path) + ": " + strerror(errno));
  return std::make_unique<PdfProcess>(own, path, limits);
}

bool IsPdfFile(int fd) {
  char head[1024];
  ssize_t got;
  do
    got = ::pread(fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  return got > 0 &&
         std::string_view(head, static_cast<size_t>(got)).find("%PDF-") != std::string_view::npos;
}

bool IsPdfFile(const std::string& path) {
  int fd = -1;
  try {
    fd = OpenPlainFile(path, kFileNotFound);
  } catch (const AppError&) {
    return false;
  }
  const bool pdf = IsPdfFile(fd);
  ::close(fd);
  return pdf;
}

}  // namespace telquin

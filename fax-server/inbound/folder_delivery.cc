#include "folder_delivery.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app_error.h"
#include "fax_fields.h"
#include "fax_pdf.h"

namespace telquin::inbound {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

AppError Failure(const std::string& what, const std::string& path, int error) {
  long number = error == EACCES || error == EPERM ? kPermissionDenied
                : error == ENOENT                 ? kPathNotFound
                                                  : kPathFileAccessError;
  return AppError(number, "cannot " + what + " " + path + ": " + strerror(error));
}

// Writes one file in the folder through a temporary name.
template <typename Fill>
void WriteInFolder(int dir, const std::string& folder, const std::string& name, Fill fill) {
  const std::string temporary = ".tmp-" + std::to_string(getpid()) + "-" + name;
  const std::string shown = folder + "/" + name;
  unlinkat(dir, temporary.c_str(), 0);
  Fd file(
      openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0)
    throw Failure("create", folder + "/" + temporary, errno);
  try {
    fill(file.get(), shown);
    if (fsync(file.get()) != 0)
      throw Failure("write", shown, errno);
  } catch (...) {
    unlinkat(dir, temporary.c_str(), 0);
    throw;
  }
  // A rename replaces whatever is at the name, a link too, never what it
  // leads to.
  if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    const int error = errno;
    unlinkat(dir, temporary.c_str(), 0);
    throw Failure("write", shown, error);
  }
}

void WriteAll(int fd, const std::string& bytes, const std::string& shown) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw Failure("write", shown, n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
}

void CopyFile(const std::string& from, int to, const std::string& shown) {
  Fd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0)
    throw Failure("read the received image", from, errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(source.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw Failure("read the received image", from, errno);
    if (n == 0)
      break;
    WriteAll(to, std::string(buffer, static_cast<size_t>(n)), shown);
  }
}

}  // namespace

std::vector<std::string> DeliverToFolder(const Destination& destination,
                                         const fax::ReceivedEntry& fax) {
  const std::string& folder = destination.folder;
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int error = errno;
    struct stat info {};
    if (lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      throw AppError(kPathFileAccessError,
                     "cannot deliver into " + folder +
                         ": it is a symbolic link; name the folder it leads to instead");
    throw Failure("open the folder", folder, error);
  }
  const FaxFields fields = FieldsOf(fax);
  const std::string base = SafeFileName(destination.file_name, fields);
  const bool tiff = destination.formats.find("TIFF") != std::string::npos ||
                    destination.formats.find("tiff") != std::string::npos;
  const bool pdf = destination.formats.find("PDF") != std::string::npos ||
                   destination.formats.find("pdf") != std::string::npos;
  std::vector<std::string> written;
  if (tiff) {
    WriteInFolder(dir.get(), folder, base + ".tif",
                  [&](int fd, const std::string& shown) { CopyFile(fax.image, fd, shown); });
    written.push_back(base + ".tif");
  }
  if (pdf) {
    WriteInFolder(dir.get(), folder, base + ".pdf",
                  [&](int fd, const std::string& shown) { WriteFaxPdf(fax.image, fd, shown); });
    written.push_back(base + ".pdf");
  }
  std::string ini = "[Fax]\r\n";
  auto key = [&](const char* name, const std::string& value) {
    ini += std::string(name) + "=" + OneLine(value) + "\r\n";
  };
  key("FaxID", std::to_string(fax.id));
  key("Date", fields.at("date"));
  key("Time", fields.at("time"));
  key("RemoteID", fax.remote_id);
  key("CalledNumber", fax.called_number);
  key("Line", fax.port);
  key("Pages", std::to_string(fax.pages));
  key("Resolution", fax.resolution);
  key("Speed", std::to_string(fax.speed));
  key("Duration", std::to_string(fax.duration));
  key("Status", fax.status);
  key("TIFF", tiff ? base + ".tif" : "");
  key("PDF", pdf ? base + ".pdf" : "");
  WriteInFolder(dir.get(), folder, base + ".ini",
                [&](int fd, const std::string& shown) { WriteAll(fd, ini, shown); });
  written.push_back(base + ".ini");
  fsync(dir.get());
  return written;
}

}  // namespace telquin::inbound

/*
 * Loads a whole file into a string through a single descriptor, which is opened, checked with
 * fstat, read to the end and closed before the function returns or throws. Checking the descriptor
 * rather than the path means the file that was checked is the file that is read.
 */
#include "plain_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app_error.h"

namespace postvane {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode))
    return "FIFO";
  if (S_ISCHR(mode))
    return "character device";
  if (S_ISBLK(mode))
    return "block device";
  if (S_ISSOCK(mode))
    return "socket";
  return "special file";
}

}  // namespace

std::string ReadPlainFile(const std::string& path, const std::string& what) {
  std::string named = what.empty() ? path : what + " " + path;
  auto fail = [&named](long number, const std::string& reason) {
    return telquin::AppError(number, std::string(telquin::ClassicErrorText(number)) + ": " + named +
                                         " (" + reason + ")");
  };
  // Maps errno to a classic number: ENOENT gives kFileNotFound, EACCES gives kPermissionDenied,
  // and EIO falls through to kPathFileAccessError.
  auto fail_errno = [&fail](int error) {
    long number = error == ENOENT || error == ENOTDIR ? telquin::kFileNotFound
                  : error == EACCES || error == EPERM ? telquin::kPermissionDenied
                                                      : telquin::kPathFileAccessError;
    return fail(number, std::strerror(error));
  };
  if (path.empty())
    throw telquin::AppError(
        telquin::kBadFileNameOrNumber,
        "Bad file name or number: empty " + (what.empty() ? std::string("path") : what + " path"));
  int fd;
  do {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal before fstat can
    // reject it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw fail_errno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw fail_errno(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode))
      throw fail(telquin::kPathFileAccessError, std::strerror(EISDIR));
    throw fail(telquin::kPathFileAccessError,
               std::string("not a plain file: ") + KindOf(info.st_mode));
  }
  std::string bytes;
  // The size is just a hint; the loop reads until end of file, so a file that grows meanwhile
  // still fits.
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw fail_errno(error);
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace postvane

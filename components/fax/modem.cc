/*
 * Finds serial ports, asks a port whether a fax modem answers on it, and marks ports as taken
 * through lock files. SerialPortCandidates supplies device paths; ProbeFaxModem opens one, sets up
 * the line, and sends two AT commands through Command, whose reply lines FaxClasses turns into a
 * class list. Probing does not take the lock itself, so a caller that must not disturb a port in
 * use has to hold a UucpLock first. The lock lives in the file system, where the file names the
 * holding process, and it ends when the UucpLock object is destroyed.
 */
#include "modem.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "app_error.h"
#include "fax_control.h"

namespace telquin::fax {
namespace {

// Closes the port on each early return of ProbeFaxModem. A negative descriptor is accepted, so the
// result of a failed open can be wrapped before it is checked. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the whole buffer or returns -1. The port is non-blocking, so a full output queue shows up
// as EAGAIN; it is then polled in slices of 50 ms until one second after the start.
ssize_t RetryWrite(int fd, const char* data, size_t size) {
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, 50);
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

// Sends a command and collects the reply lines up to OK or ERROR. Nothing
// when the port stays silent or fails.
std::optional<std::vector<std::string>> Command(int fd, const std::string& command,
                                                int timeout_ms) {
  // Drops unread input, so a late reply to an earlier command is not taken for the answer to this
  // one.
  tcflush(fd, TCIFLUSH);
  std::string line = command + "\r";
  if (RetryWrite(fd, line.data(), line.size()) < 0)
    return std::nullopt;
  std::string received;
  std::vector<std::string> lines;
  // One deadline covers the whole reply, so a device that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    int rc = poll(&ready, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR)
      continue;
    if (rc <= 0)
      return std::nullopt;
    // A hangup with input still readable goes on to the read, so the last bytes are not lost.
    if (ready.revents & (POLLERR | POLLHUP | POLLNVAL) && !(ready.revents & POLLIN))
      return std::nullopt;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return std::nullopt;
    received.append(buffer, static_cast<size_t>(n));
    size_t end;
    // Either character ends a line: "\r\nOK\r\n" yields two empty texts, which are skipped, and
    // then "OK". An unfinished line stays in the buffer for the next read.
    while ((end = received.find_first_of("\r\n")) != std::string::npos) {
      std::string text = received.substr(0, end);
      received.erase(0, end + 1);
      if (text.empty())
        continue;
      // A modem with echo on repeats the command first.
      if (text == command)
        continue;
      if (text == "OK" || text == "ERROR") {
        lines.push_back(text);
        return lines;
      }
      lines.push_back(text);
    }
    // Complete lines are already removed here, so this limits a single line that never ends.
    if (received.size() > 4096)
      return std::nullopt;
  }
}

bool IsFaxClass(const std::string& item) {
  return item == "1" || item == "1.0" || item == "2" || item == "2.0" || item == "2.1";
}

// "0,1,1.0", "(0,1,2)", "+FCLASS: 0,1" -> "0,1,1.0" when a fax class is there.
std::optional<std::string> FaxClasses(const std::vector<std::string>& lines) {
  for (std::string text : lines) {
    if (text == "OK" || text == "ERROR")
      continue;
    if (text.rfind("+FCLASS:", 0) == 0)
      text = text.substr(8);
    std::string list;
    bool fax = false;
    bool valid = true;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
      item.erase(std::remove_if(item.begin(), item.end(),
                                [](char c) { return c == ' ' || c == '(' || c == ')'; }),
                 item.end());
      if (item.empty() || item.find_first_not_of("0123456789.-") != std::string::npos) {
        valid = false;
        break;
      }
      fax = fax || IsFaxClass(item);
      list += (list.empty() ? "" : ",") + item;
    }
    // "0,8" is well formed but holds no fax class, so the search goes on to the next line.
    if (valid && fax)
      return list;
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
// another user. Zero and negative numbers would address process groups, hence the first check.
bool ProcessAlive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

std::vector<std::string> SerialPortCandidates() {
  std::vector<std::string> ports;
  // When set, the variable replaces the device search altogether; an empty value gives no ports.
  if (const char* list = getenv("TELQUIN_FAX_PORTS"); list != nullptr) {
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ':');)
      if (!item.empty())
        ports.push_back(item);
    return ports;
  }
  for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0) {
      std::vector<std::string> group(found.gl_pathv, found.gl_pathv + found.gl_pathc);
      // ttyS2 before ttyS10.
      std::sort(group.begin(), group.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      ports.insert(ports.end(), group.begin(), group.end());
    }
    globfree(&found);
  }
  return ports;
}

std::optional<std::string> ProbeFaxModem(const std::string& path, int timeout_ms) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  Descriptor port(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (port.get() < 0)
    return std::nullopt;
  termios settings{};
  if (tcgetattr(port.get(), &settings) != 0)
    return std::nullopt;  // not a terminal
  cfmakeraw(&settings);
  // CLOCAL ignores the modem status lines, so a modem without a call can still be talked to.
  settings.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&settings, B19200);
  cfsetospeed(&settings, B19200);
  if (tcsetattr(port.get(), TCSANOW, &settings) != 0)
    return std::nullopt;
  auto hello = Command(port.get(), "AT", timeout_ms);
  if (!hello || hello->empty() || hello->back() != "OK")
    return std::nullopt;
  auto classes = Command(port.get(), "AT+FCLASS=?", timeout_ms);
  if (!classes || classes->empty() || classes->back() != "OK")
    return std::nullopt;
  return FaxClasses(*classes);
}

// "/dev/ttyS0" becomes "/var/lock/LCK..ttyS0" by default; further slashes turn into underscores to
// keep the name in one folder.
std::string UucpLockPath(const std::string& port_path) {
  const char* folder = getenv("TELQUIN_LOCK_DIR");
  std::string name = port_path.rfind("/dev/", 0) == 0 ? port_path.substr(5) : port_path;
  std::replace(name.begin(), name.end(), '/', '_');
  return std::string(folder != nullptr && *folder != '\0' ? folder : "/var/lock") + "/LCK.." + name;
}

// Returns nothing when the port is held and throws when the lock file cannot be created or
// written. The second attempt follows the removal of a stale file.
std::optional<UucpLock> UucpLock::Acquire(const std::string& port_path) {
  std::string path = UucpLockPath(port_path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL makes the test for an existing lock and its creation one step.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      int size = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      bool written = write(fd, text, static_cast<size_t>(size)) == size;
      close(fd);
      if (!written) {
        unlink(path.c_str());
        throw AppError(kFaxDeviceError, "cannot write lock file " + path);
      }
      return UucpLock(path);
    }
    if (errno != EEXIST)
      throw AppError(kFaxDeviceError, "cannot create lock file " + path + " for " + port_path +
                                          ": " + strerror(errno));
    // Someone holds it: take it over only from a process that is gone.
    int existing = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (existing < 0)
      continue;
    char text[32] = {};
    ssize_t n = read(existing, text, sizeof text - 1);
    close(existing);
    long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    // Four bytes that are all digits, blanks or newlines, such as "123\n", stay text; bytes 39 05
    // 00 00 (hex) are read as 1337 on a little-endian machine.
    if (n == 4 && std::string(text, 4).find_first_not_of(" 0123456789\n") != std::string::npos) {
      int32_t binary = 0;  // the binary form of old UUCP
      std::memcpy(&binary, text, 4);
      pid = binary;
    }
    if (pid > 0 && ProcessAlive(static_cast<pid_t>(pid)))
      return std::nullopt;
    // A failed read says nothing about the holder, so the port counts as taken.
    if (pid <= 0 && n < 0)
      return std::nullopt;
    unlink(path.c_str());
  }
  return std::nullopt;
}

UucpLock::~UucpLock() {
  if (!path_.empty())
    unlink(path_.c_str());
}

}  // namespace telquin::fax

#include "text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "app_error.h"

namespace postvane {

std::string TrimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos)
    return "";
  size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

double LeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
      digits += c;
    } else {
      break;
    }
  }
  if (digits.empty() || digits == ".")
    return 0;
  double value = std::strtod(digits.c_str(), nullptr);
  return negative ? -value : value;
}

int16_t NumberConversion(std::string_view text) {
  double value = std::nearbyint(LeadingNumber(text));  // default mode rounds half to even
  if (!std::isfinite(value) || value < -32768.0 || value > 32767.0)
    throw telquin::AppError(telquin::kOverflow);
  return static_cast<int16_t>(value);
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool FlagConversion(std::string_view text) {
  return ToLower(text).find("true") != std::string::npos;
}

bool IsTrue(std::string_view text) {
  return text == "True";
}

std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r')
      continue;
    lines.emplace_back(bytes.substr(start, i - start));
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
      ++i;
    start = i + 1;
  }
  if (start < bytes.size())
    lines.emplace_back(bytes.substr(start));
  return lines;
}

std::string InsertCrBeforeLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  bool previous_was_cr = false;
  for (char c : text) {
    if (c == '\n' && !previous_was_cr)
      out += '\r';
    out += c;
    previous_was_cr = c == '\r';
  }
  return out;
}

bool SplitKeyValue(std::string_view line, std::string& key, std::string& value) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == line.size())
    return false;
  key = TrimBlanks(line.substr(0, equals));
  if (key.empty())
    return false;
  value = TrimBlanks(line.substr(equals + 1));
  return true;
}

std::string ReadWholeFile(const std::string& path) {
  auto fail = [&path](int error) -> telquin::AppError {
    long number = error == ENOENT || error == ENOTDIR ? telquin::kFileNotFound
                  : error == EACCES || error == EPERM ? telquin::kPermissionDenied
                                                      : telquin::kPathFileAccessError;
    return telquin::AppError(number, std::string(telquin::ClassicErrorText(number)) + ": " + path +
                                         " (" + std::strerror(error) + ")");
  };
  if (path.empty())
    throw telquin::AppError(telquin::kBadFileNameOrNumber, "Bad file name or number: empty path");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw fail(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw fail(error == 0 ? EINVAL : error);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw fail(error);
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace postvane

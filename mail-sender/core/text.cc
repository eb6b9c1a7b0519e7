/*
 * Turns the loose text of settings and command files into numbers, flags, lines and key/value
 * pairs, and puts result files in place. The number conversions share one lenient parser and
 * differ in the range they accept, throwing AppError when a value does not fit. The other text
 * helpers report nothing by exception of their own: unusable input gives an empty, zero or false
 * result. Nothing here keeps state between calls, so the helpers can be called in any order.
 */
#include "text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "app_error.h"
#include "smtp/plain_file.h"

namespace postvane {

std::string TrimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  // Text made of blanks alone has to leave here, since substr would throw when given npos as its
  // start.
  if (first == std::string_view::npos)
    return "";
  size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Reading stops at the first character that does not fit: "-12.5abc" gives -12.5, "1.2.3" gives
// 1.2 and "1e5" gives 1. Only digits and one point reach strtod, so it never sees an exponent, a
// hex prefix or "inf".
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

// The range is tested after rounding and before the cast, which would be undefined for a value
// that does not fit. "2.5" gives 2, "32767.4" gives 32767 and "32767.5" rounds to 32768 and
// throws. A digit string too long for a double becomes infinity and throws too.
int16_t NumberConversion(std::string_view text) {
  double value = std::nearbyint(LeadingNumber(text));  // default mode rounds half to even
  if (!std::isfinite(value) || value < -32768.0 || value > 32767.0)
    throw telquin::AppError(telquin::kOverflow);
  return static_cast<int16_t>(value);
}

// Negative numbers down to -32768 pass, so a caller cannot take the result for a usable port.
int32_t PortConversion(std::string_view text) {
  double value = std::nearbyint(LeadingNumber(text));
  if (!std::isfinite(value) || value < -32768.0 || value > 65535.0)
    throw telquin::AppError(telquin::kOverflow);
  return static_cast<int32_t>(value);
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  // The cast matters here and in EqualsIgnoreCase: tolower is undefined for a negative char other
  // than EOF.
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

// A substring is enough, so "untrue" counts as true, while "1" and "yes" do not.
bool FlagConversion(std::string_view text) {
  return ToLower(text).find("true") != std::string::npos;
}

bool IsTrue(std::string_view text) {
  return text == "True";
}

// "a\r\n\r\nb" gives "a", "" and "b". An end of line at the very end adds no empty line, and empty
// input gives no lines.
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

std::string ResultLine(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\r' || c == '\n')
      c = ' ';
  return line;
}

// "a\nb\r\n" becomes "a\r\nb\r\n"; text already in that form comes back unchanged, so a second
// pass does no harm.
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

// The first "=" splits, so "a=b=c" gives "a" and "b=c". "Key=" is refused, but "Key= " is accepted
// with an empty value.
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
  return ReadPlainFile(path);
}

void ReplaceWithNewFile(const std::string& path, const std::string& bytes) {
  auto fail = [&path](int error) {
    return telquin::AppError(telquin::kPathFileAccessError,
                             "cannot create the result file " + path + ": " + std::strerror(error));
  };
  size_t slash = path.rfind('/');
  // The slash stays on the directory, so the temporary file lies beside the target and the rename
  // stays within one directory.
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A new file under a name of our own, renamed over the path: a link planted
  // at the path is replaced, never followed, and a reader never sees half a
  // result.
  std::string temporary;
  int fd = -1;
  // O_EXCL refuses a name that exists, so a leftover file is stepped over by raising the last
  // number; any other error ends the search at once.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = directory + "." + name + ".result-" + std::to_string(::getpid()) + "-" +
                std::to_string(attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST)
      throw fail(errno);
  }
  if (fd < 0)
    throw fail(EEXIST);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // errno is saved first because close and unlink may change it.
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw fail(error);
    }
    written += static_cast<size_t>(n);
  }
  // A late write error can show up at close; the rename is then skipped and the old file at the
  // path stays.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw fail(error);
  }
}

}  // namespace postvane

/*
 * Turns setting texts into numbers, and numbers, log bytes and dates into text for display.
 * NumberLength is the shared grammar: LeadingNumber takes the part it accepts, while ToInteger16
 * demands that it cover the whole text. Range checks for 16 bits sit in RoundToInteger16.
 * DisplayText checks its bytes as UTF-8 first and converts them only when that fails.
 */
#include "panel_text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app_error.h"
#include "message_log.h"

namespace telquin {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the number at the start of text (sign, digits, point, digits,
// exponent); 0 when there is none.
size_t NumberLength(const std::string& text, size_t start) {
  size_t i = start;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  // Counts digits on both sides of the point, so "5." and ".5" are numbers but "." and "-" are
  // not.
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i]))
    ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i]))
      ++i, ++digits;
  }
  if (digits == 0)
    return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is taken only when it has digits: "12e3" gives length 4, but "12e" and "12e+"
    // give 2.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-'))
      ++j;
    size_t exponent_digits = 0;
    while (j < text.size() && IsDigit(text[j]))
      ++j, ++exponent_digits;
    if (exponent_digits > 0)
      i = j;
  }
  return i - start;
}

// Windows-1252 code points of the bytes 0x80 to 0x9F (0 where the code page
// leaves the byte undefined; those keep their Latin-1 meaning).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes one to three bytes, enough for code points up to 0xFFFF; the code page table holds none
// above that. 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    char32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + extra >= bytes.size())
      return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are not UTF-8.
    static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// "  12.5 cm" gives 12.5. Only the accepted part goes to strtod, which by itself would also read
// forms such as "inf" or hex.
double LeadingNumber(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
    ++start;
  size_t length = NumberLength(text, start);
  if (length == 0)
    return 0;
  return std::strtod(text.substr(start, length).c_str(), nullptr);
}

int16_t RoundToInteger16(double value) {
  double rounded = std::nearbyint(value);  // the default rounding: half to even
  // The range is tested after rounding: 32767.4 passes as 32767, while 32767.5 rounds to 32768 and
  // overflows. The test must precede the cast, which is undefined for values out of range.
  if (!std::isfinite(rounded) || rounded < -32768.0 || rounded > 32767.0)
    throw AppError(kOverflow);
  return static_cast<int16_t>(rounded);
}

int16_t ToInteger16(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    throw AppError(kTypeMismatch);
  size_t last = text.find_last_not_of(" \t");
  std::string number = text.substr(first, last - first + 1);
  // Text left over after the number, as in "12 a", is a type mismatch; "1e3" is accepted as 1000.
  if (NumberLength(number, 0) != number.size())
    throw AppError(kTypeMismatch);
  return RoundToInteger16(std::strtod(number.c_str(), nullptr));
}

std::string SingleText(double value) {
  char text[32];
  // Narrowing to float first drops what single precision cannot hold: 2.0 / 3 prints as
  // "0.6666667".
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(static_cast<float>(value)));
  return text;
}

// The choice is made for the whole text: one invalid sequence makes every byte count as
// Windows-1252. A lone E9 then becomes C3 A9.
std::string DisplayText(const std::string& bytes) {
  if (IsValidUtf8(bytes))
    return bytes;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    char32_t code = c;
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80] != 0)
      code = kCp1252High[c - 0x80];
    AppendUtf8(out, code);
  }
  return out;
}

std::string LogDateText(double ole_date) {
  std::optional<CivilTime> time = OleDateToCivil(ole_date);
  if (!time)
    return "--/--/-- --:--:-- --";
  // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM.
  int hour12 = time->hour % 12 == 0 ? 12 : time->hour % 12;
  char text[40];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d %s", time->month, time->day,
                time->year % 100, hour12, time->minute, time->second,
                time->hour < 12 ? "AM" : "PM");
  return text;
}

}  // namespace telquin

/*
 * Turns layout values held as text into checked numbers, and builds the text of a failure report.
 * Leading reads a number at the start of a text and ignores the rest, while Decimal insists that
 * the whole text is a number; both find its extent with ScanDigits and hand that slice to Parse.
 * Divide, ToInteger and ToLong then turn bad values into an AppError before they can become dots.
 * AddText chains them: an LPI of "6" goes through Leading, Divide (200 / 6 = 33.33) and ToLong to
 * a font height of 33. No state is kept between calls.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "page.h"

namespace telquin {

void PageReporter::ReportFailure(const std::string& procedure, const std::string& progress,
                                 const AppError& error) {
  WriteMessage(ErrorReportText(progress, procedure, error), false);
}

std::string ErrorReportText(const std::string& progress, const std::string& procedure,
                            const AppError& error) {
  std::string report;
  // With no progress text, as from GetNextLine, the report starts at the error line without an
  // empty line above it.
  if (!progress.empty())
    report = progress + "\r\n";
  report += "An error has occured in " + procedure + "\r\nError # " +
            std::to_string(error.number()) + " - " + error.description();
  return report;
}

namespace layout_number {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A number of digits with at most one decimal point from `i` on; the end of
// it in *end, nullopt-like false when there are no digits.
bool ScanDigits(std::string_view text, size_t i, size_t* end) {
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i]))
      digits = true;
    else if (text[i] == '.' && !point)
      point = true;
    else
      break;
  }
  *end = i;
  // A lone "." moves the end but is no number; "12.5.3" stops before its second point.
  return digits;
}

// Reads what the scanners accepted, whatever the process locale says.
double Parse(std::string_view text) {
  // from_chars takes a minus sign but no plus; with the plus left in, the value would stay 0.
  if (!text.empty() && text[0] == '+')
    text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves the value untouched here, so 1e999 would read as 0. The exponent's sign
  // decides instead: "1e-999" gives 0 and "1e999" infinity, which ToInteger and ToLong refuse.
  if (error == std::errc::result_out_of_range) {
    const size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    const double magnitude = tiny ? 0 : HUGE_VAL;
    return (!text.empty() && text[0] == '-') ? -magnitude : magnitude;
  }
  return value;
}

}  // namespace

// No sign is accepted, so "-6" gives 0 just as "" does, and a Divide by it then fails with its own
// message.
double Leading(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i]))
    ++i;
  size_t end = i;
  if (!ScanDigits(text, i, &end))
    return 0;
  return Parse(text.substr(i, end - i));
}

double Decimal(std::string_view text, const std::string& what) {
  size_t begin = 0, stop = text.size();
  while (begin < stop && IsBlank(text[begin]))
    ++begin;
  while (stop > begin && IsBlank(text[stop - 1]))
    --stop;
  size_t i = begin;
  if (i < stop && (text[i] == '+' || text[i] == '-'))
    ++i;
  size_t end = i;
  // Cutting only the tail keeps the positions those of the full text, so the end found can be
  // compared with stop.
  bool ok = ScanDigits(text.substr(0, stop), i, &end);
  if (ok && end < stop && (text[end] == 'e' || text[end] == 'E')) {
    size_t exponent = end + 1;
    if (exponent < stop && (text[exponent] == '+' || text[exponent] == '-'))
      ++exponent;
    size_t digits_end = exponent;
    while (digits_end < stop && IsDigit(text[digits_end]))
      ++digits_end;
    // An exponent mark needs at least one digit: "1e" and "1e+" are refused.
    ok = digits_end > exponent;
    end = digits_end;
  }
  if (!ok || end != stop)
    throw AppError(kTypeMismatch,
                   "Type mismatch: " + what + " '" + std::string(text) + "' is not a number");
  return Parse(text.substr(begin, stop - begin));
}

int16_t ToInteger(double value, const std::string& what) {
  const double rounded = std::nearbyint(value);  // the default mode rounds half to even
  // Written as a negated range test so that NaN, which fails every comparison, is refused too. The
  // rounded value is tested: 32767.4 passes as 32767, 32767.5 becomes 32768 and fails.
  if (!(rounded >= std::numeric_limits<int16_t>::min() &&
        rounded <= std::numeric_limits<int16_t>::max()))
    throw AppError(kOverflow, "Overflow: " + what + " " + std::to_string(value) +
                                  " is outside -32768 to 32767");
  return static_cast<int16_t>(rounded);
}

int32_t ToLong(double value, const std::string& what) {
  const double rounded = std::nearbyint(value);
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max()))
    throw AppError(kOverflow, "Overflow: " + what + " " + std::to_string(value) +
                                  " is outside the 32-bit range");
  return static_cast<int32_t>(rounded);
}

double Divide(double numerator, double denominator, const std::string& what) {
  if (denominator == 0)
    throw AppError(kDivisionByZero, "Division by zero: " + what);
  return numerator / denominator;
}

}  // namespace layout_number
}  // namespace telquin

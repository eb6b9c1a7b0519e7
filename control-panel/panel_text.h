#pragma once
// Text rules of the panel: numbers read from setting texts, and the log's
// bytes turned into display text.

#include <cstdint>
#include <string>

namespace telquin {

// The leading number of a text: leading blanks skipped, an optional sign,
// digits with an optional decimal point; the rest ignored; no number gives 0.
double LeadingNumber(const std::string& text);

// A number rounded half to even into 16 bits; error 6 "Overflow" outside
// -32768 to 32767.
int16_t RoundToInteger16(double value);

// A whole text as a 16-bit integer (blanks around it allowed, decimals
// rounded half to even): error 13 "Type mismatch" when it is no number,
// error 6 "Overflow" outside the 16-bit range.
int16_t ToInteger16(const std::string& text);

// A float the way the run time prints a single-precision number: up to seven
// significant digits, no trailing zeros ("6060", "5565.5").
std::string SingleText(double value);

// Bytes as UTF-8 when they are valid UTF-8, otherwise as Windows-1252; the
// result is UTF-8.
std::string DisplayText(const std::string& bytes);

// "mm/dd/yy hh:mm:ss AM" (12-hour clock) for an OLE date; a value that is no
// date gives "--/--/-- --:--:-- --".
std::string LogDateText(double ole_date);

}  // namespace telquin

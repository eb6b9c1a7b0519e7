#pragma once
// Text helpers of the mail sender: the number and flag conversions, blank
// trimming, and the line rules of command files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postvane {

// Blanks (spaces only, tabs stay) removed at both ends.
std::string TrimBlanks(std::string_view text);

// The number at the start of the text: blanks skipped, an optional sign,
// digits with an optional decimal point; 0 when there is none.
double LeadingNumber(std::string_view text);

// LeadingNumber rounded half to even into a 16-bit integer; throws
// AppError(6) "Overflow" outside -32768..32767.
int16_t NumberConversion(std::string_view text);

// A port number: NumberConversion's rule with the range -32768..65535, so
// every TCP port fits; AppError(6) "Overflow" past it.
int32_t PortConversion(std::string_view text);

// True when the text holds "true" anywhere, in any letter case.
bool FlagConversion(std::string_view text);

// True only for the exact text "True".
bool IsTrue(std::string_view text);

// Splits bytes into lines: a line ends at CR LF or at a lone CR; a lone LF
// stays inside the line. A last line without an end still counts.
std::vector<std::string> SplitLines(std::string_view bytes);

// One line of a result file: every CR and LF becomes a blank, so a text
// that holds a line break cannot add lines that a caller would misread.
std::string ResultLine(std::string_view text);

// A CR before every LF that has none.
std::string InsertCrBeforeLf(std::string_view text);

// Splits a command-file line into key and value. False when the line is not
// used (no "=", "=" first or last, or an empty key).
bool SplitKeyValue(std::string_view line, std::string& key, std::string& value);

// Letter-case-blind comparison of ASCII texts.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view text);

// Reads a whole plain file as bytes without ever blocking on a FIFO or a
// device; throws AppError with the classic number (53 missing, 70 no access,
// 75 not a plain file) naming the path and the reason.
std::string ReadWholeFile(const std::string& path);

// Puts a new file holding `bytes` at `path` in one step (a temporary file
// beside it, renamed over it), so whatever was there, a symbolic link
// included, is replaced and never written through. Throws AppError (75).
void ReplaceWithNewFile(const std::string& path, const std::string& bytes);

}  // namespace postvane

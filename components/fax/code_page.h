#pragma once
// The system's own text (single bytes in Windows-1252) and UTF-8, for stores
// that keep text as characters. Every byte has a character: the five bytes
// Windows-1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the
// C1 controls of the same value, as Windows' own conversion has them, so any
// byte string comes back unchanged.

#include <string>
#include <string_view>

namespace telquin::fax {

// Windows-1252 bytes as UTF-8.
std::string CodePageToUtf8(std::string_view bytes);
// UTF-8 back to Windows-1252 bytes. A character the code page has no byte
// for becomes '?'; a byte that starts no valid UTF-8 sequence is kept as it
// is (text another program stored as bytes).
std::string Utf8ToCodePage(std::string_view text);

}  // namespace telquin::fax

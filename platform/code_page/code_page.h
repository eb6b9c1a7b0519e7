#pragma once
// The system's own text (single bytes in Windows-1252) and UTF-8, for the
// stores that keep text as characters, the drawing of text and the mails.
// Every byte has a character: the five bytes Windows-1252 leaves unassigned
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the same value,
// as Windows' own conversion has them, so any byte string comes back
// unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace telquin {

// The character of one byte of the code page.
char32_t CodePageCharacter(unsigned char byte);
// Decodes one UTF-8 sequence at `i` and moves past it; false on anything
// invalid (overlong forms, surrogates, values past U+10FFFF, truncation).
bool NextUtf8(std::string_view text, size_t& i, char32_t& out);
void AppendUtf8(std::string& out, char32_t cp);

// Windows-1252 bytes as UTF-8.
std::string CodePageToUtf8(std::string_view bytes);
// UTF-8 back to Windows-1252 bytes. A character the code page has no byte
// for becomes '?'; a byte that starts no valid UTF-8 sequence is kept as it
// is (text another program stored as bytes).
std::string Utf8ToCodePage(std::string_view text);

}  // namespace telquin

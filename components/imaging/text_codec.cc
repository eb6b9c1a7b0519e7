/*
 * One malformed sequence anywhere sends the whole text down the single-byte path, because validity
 * is settled over all the bytes before any is decoded.
 */
#include "text_codec.h"

#include "code_page.h"

#include <cstdint>

namespace telquin::imaging {

bool IsValidUtf8(std::string_view bytes) {
  char32_t cp = 0;
  for (size_t i = 0; i < bytes.size();)
    if (!NextUtf8(bytes, i, cp))
      return false;
  return true;
}

std::u32string DecodeText(std::string_view bytes) {
  std::u32string out;
  // A code point takes at least one byte, so this is enough.
  out.reserve(bytes.size());
  if (IsValidUtf8(bytes)) {
    char32_t cp = 0;
    for (size_t i = 0; i < bytes.size();) {
      NextUtf8(bytes, i, cp);
      out += cp;
    }
    return out;
  }
  for (char c : bytes)
    out += CodePageCharacter(static_cast<uint8_t>(c));
  return out;
}

std::string ToUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes))
    return std::string(bytes);
  return CodePageToUtf8(bytes);
}

}  // namespace telquin::imaging

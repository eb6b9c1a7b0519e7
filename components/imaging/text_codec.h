#pragma once
// Bytes to code points for drawing: valid UTF-8 as UTF-8, anything else as
// Windows-1252 (the system's own single-byte text).

#include <string>
#include <string_view>

namespace telquin::imaging {

bool IsValidUtf8(std::string_view bytes);
std::u32string DecodeText(std::string_view bytes);
// The same text as UTF-8 (for fontconfig, which takes UTF-8 names).
std::string ToUtf8(std::string_view bytes);

}  // namespace telquin::imaging

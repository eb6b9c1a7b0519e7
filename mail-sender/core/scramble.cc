/*
 * Shifts each character by a key character within the 95 printable ASCII codes and reverses the
 * text; Decrypt undoes both steps, provided it gets the same key.
 */
#include "scramble.h"

namespace postvane {

const char kDefaultScramblingKey[] = "Qm7#vR2@xL9!pT4$kW8%nZ3^hB6&jD1*cF5(gS0)yE+=";
static_assert(sizeof kDefaultScramblingKey - 1 == 44);

namespace {

// Doubles the key until it covers 2n characters, as both callers read its second n; an empty start
// would never grow.
std::string RepeatedKey(std::string_view key, std::string_view default_key, size_t n) {
  std::string full(key.empty() ? default_key : key);
  if (full.empty())
    full = kDefaultScramblingKey;
  while (full.size() < 2 * n)
    full += full;
  return full;
}

unsigned Code(char c) {
  return static_cast<unsigned char>(c);
}

}  // namespace

std::string Encrypt(std::string_view text, std::string_view key, std::string_view default_key) {
  const size_t n = text.size();
  std::string k = RepeatedKey(key, default_key, n);
  std::string result;
  result.reserve(n);
  for (size_t i = n; i >= 1; --i) {
    // "Hi" with key "ab": 'i' (105) plus 'b' (98) less 32 is 171, wrapped to 76, 'L'; 'H' gives
    // '*', so the result is "L*".
    int v = static_cast<int>(Code(text[i - 1]) + Code(k[n + i - 1])) - 32;
    if (v > 127)
      v -= 95;
    result += static_cast<char>(static_cast<unsigned char>(v & 0xFF));
  }
  return result;
}

std::string Decrypt(std::string_view text, std::string_view key, std::string_view default_key) {
  const size_t n = text.size();
  std::string k = RepeatedKey(key, default_key, n);
  std::string result;
  result.reserve(n);
  for (size_t i = n; i >= 1; --i) {
    int v = static_cast<int>(Code(text[i - 1])) - static_cast<int>(Code(k[2 * n - i])) + 32;
    if (v < 32)
      v += 95;
    result += static_cast<char>(static_cast<unsigned char>(v & 0xFF));
  }
  return result;
}

}  // namespace postvane

#pragma once
// The one UTF-8 decoder of the project: the server checks close reasons with it, the client
// decodes what it shows, and quote() decides what to escape.
#include <cstddef>
#include <string_view>

namespace quorvel {

struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t length = 0;  // 0: not valid UTF-8 at this place
};

// Decodes the character at the start of `text` (not empty). Length 0 when the bytes there
// are not the shortest-form encoding of a scalar value: overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are all invalid. Pure.
inline Utf8Char decodeUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1};
  std::size_t extra;
  char32_t value;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    extra = 1, value = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    extra = 2, value = lead & 0x0fu;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    extra = 3, value = lead & 0x07u;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return {};
  }
  if (text.size() <= extra || p[1] < low || p[1] > high) return {};
  for (std::size_t k = 1; k <= extra; ++k) {
    if (k > 1 && (p[k] < 0x80 || p[k] > 0xbf)) return {};
    value = (value << 6) | (p[k] & 0x3fu);
  }
  return {value, extra + 1};
}

// Whether all of `text` is valid UTF-8 (see decodeUtf8). Pure.
inline bool validUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = decodeUtf8(text.substr(i)).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace quorvel

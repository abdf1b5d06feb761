#include "client/screen_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/utf8.h"

namespace quorvel::client {
namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Code points that change the direction of what follows, or take no room and so hide
// in text that looks harmless: shown as "<U+…>".
bool shownAsEscape(std::uint32_t cp, std::uint32_t previous) {
  if (cp == 0x200d) {
    // The zero-width joiner glues emoji into one (a family, a flag): kept after one.
    const bool afterEmoji = previous >= 0x1f000 || (previous >= 0x2600 && previous <= 0x27bf) || previous == 0xfe0f;
    return !afterEmoji;
  }
  return (cp >= 0x202a && cp <= 0x202e) ||  // embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069) ||  // isolates
         cp == 0x200e || cp == 0x200f || cp == 0x061c ||  // direction marks
         cp == 0x200b || cp == 0x200c ||  // zero-width space and non-joiner
         (cp >= 0x2060 && cp <= 0x2064) ||  // word joiner, invisible operators
         (cp >= 0x206a && cp <= 0x206f) ||  // deprecated format characters
         cp == 0x2028 || cp == 0x2029 ||  // line and paragraph separators
         cp == 0xfeff || cp == 0x180e || cp == 0x00ad ||  // byte order mark, vowel separator, soft hyphen
         (cp >= 0xfff9 && cp <= 0xfffb) ||  // interlinear annotation
         cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f && !(previous >= 0x1f000 || (previous >= 0xe0020 && previous <= 0xe007f)));
}

// The colours aliases are drawn in: the six plain ANSI colours and their bright twins,
// without black, white and greys, which vanish on one background or the other.
constexpr std::array<std::string_view, 10> palette = {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m",
                                                      "\x1b[36m", "\x1b[91m", "\x1b[92m", "\x1b[94m", "\x1b[95m"};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool wordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

}  // namespace

std::string neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint32_t previous = 0;
  while (i < n) {
    const auto [codePoint, length] = decodeUtf8(text.substr(i));
    const std::uint32_t cp = codePoint;
    if (length == 0) {
      out += replacement;
      ++i;
      previous = 0xfffd;
      continue;
    }
    i += length;
    const std::uint32_t before = previous;
    previous = cp;
    if (cp == '\t') {
      out += '\t';
    } else if (cp < 0x20) {
      out += '^';
      out += static_cast<char>(cp + 0x40);
    } else if (cp == 0x7f) {
      out += "^?";
    } else if (cp >= 0x80 && cp < 0xa0) {
      out += "^[";
      out += static_cast<char>(cp - 0x40);
    } else if (shownAsEscape(cp, before)) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "<U+";
      for (int shift = cp > 0xffff ? 16 : 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xf];
      out += '>';
    } else {
      appendCodePoint(out, cp);
    }
  }
  return out;
}

std::string shortText(std::string_view text, std::size_t limit) {
  std::string out = neutralise(text.substr(0, limit + 4));  // enough to know it was cut
  if (out.size() <= limit && text.size() <= limit) return out;
  std::size_t cut = std::min(limit, out.size());
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;  // a character boundary
  out.resize(cut);
  out += "...";
  return out;
}

std::string decorate(std::string_view message, bool colour) {
  const std::size_t separator = message.find(": ");
  if (!colour || separator == std::string_view::npos || separator == 0) return std::string(message);
  const std::string_view alias = message.substr(0, separator);
  std::uint32_t hash = 2166136261u;  // FNV-1a: stable across runs and machines
  for (const char c : alias) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  std::string out(palette[hash % palette.size()]);
  out += alias;
  out += "\x1b[0m";
  out += message.substr(separator);
  return out;
}

bool mentions(std::string_view message, std::string_view alias) {
  if (alias.empty()) return false;
  const std::size_t separator = message.find(": ");
  std::string_view body = separator == std::string_view::npos ? message : message.substr(separator + 2);
  for (std::size_t at = 0; at + alias.size() <= body.size(); ++at) {
    bool same = true;
    for (std::size_t k = 0; k < alias.size() && same; ++k) same = lowerAscii(body[at + k]) == lowerAscii(alias[k]);
    if (!same) continue;
    const bool startsWord = at == 0 || !wordByte(body[at - 1]);
    const bool endsWord = at + alias.size() == body.size() || !wordByte(body[at + alias.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace quorvel::client

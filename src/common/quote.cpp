#include "common/quote.h"

#include <array>
#include <cstdint>
#include <utility>

#include "common/utf8.h"

namespace quorvel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Code points above ASCII that are shown as escapes. This is an approximation of
// "not printable" without the full Unicode tables: the C1 controls, every space
// separator except U+0020, the line and paragraph separators, the format
// characters (soft hyphen, zero-width and bidirectional controls, the byte-order
// mark, tags, ...), the private-use areas and the noncharacters. Unassigned code
// points are not known here and are kept as they are.
constexpr std::array kNotPrintable = {
    Range{0x0080, 0x00A0},   Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},   Range{0x061C, 0x061C},
    Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},   Range{0x08E2, 0x08E2},   Range{0x1680, 0x1680},
    Range{0x180E, 0x180E},   Range{0x2000, 0x200F},   Range{0x2028, 0x202F},   Range{0x205F, 0x2064},
    Range{0x2066, 0x206F},   Range{0x3000, 0x3000},   Range{0xE000, 0xF8FF},   Range{0xFDD0, 0xFDEF},
    Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},   Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD},
    Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A}, Range{0xE0001, 0xE0001},
    Range{0xE0020, 0xE007F}, Range{0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if ((c & 0xFFFEu) == 0xFFFEu) return false;  // U+FFFE, U+FFFF and their twins in every plane
  for (const Range& r : kNotPrintable) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xFu];
}

void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto [c, length] = decodeUtf8(text);
    if (length == 0) {
      // One byte at a time, so a broken sequence shows each of its bytes.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(text.substr(0, length));
    } else {
      appendEscaped(out, c);
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace quorvel

#include "tlstrust/pem.h"

#include <optional>

#include <openssl/evp.h>

namespace quorvel::tlstrust {
namespace {

constexpr std::string_view beginMark = "-----BEGIN ";
constexpr std::string_view endMark = "-----END ";
constexpr std::string_view dashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the line starting at POS; returns it without its line feed and moves POS
// past the line feed.
std::string_view takeLine(std::string_view text, size_t& pos) {
  const size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  return line;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 with "=" padding; whitespace has been removed already.
std::optional<std::string> decodeBase64(std::string_view b64) {
  if (b64.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < b64.size(); ++i) {
    if (!isBase64Char(b64[i])) return std::nullopt;
  }
  std::string out(b64.size() / 4 * 3, '\0');
  if (b64.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

// Decodes the block whose BEGIN line starts at POS; on success moves POS past its END line.
std::optional<PemBlock> decodeBlockAt(std::string_view text, size_t& pos) {
  size_t at = pos;
  // The label is taken before trimming: a BEGIN mark followed only by blanks trims to
  // less than the mark itself.
  std::string_view first = trimRight(takeLine(text, at).substr(beginMark.size()));
  if (first.size() < dashes.size() || first.substr(first.size() - dashes.size()) != dashes) return std::nullopt;
  std::string type(first.substr(0, first.size() - dashes.size()));
  if (type.find("-----") != std::string::npos) return std::nullopt;

  std::string body;
  bool inHeaders = true;
  while (at < text.size()) {
    std::string_view line = trimRight(takeLine(text, at));
    if (line.substr(0, endMark.size()) == endMark) {
      std::string_view endType = line.substr(endMark.size());
      if (endType.size() < dashes.size() || endType.substr(endType.size() - dashes.size()) != dashes ||
          endType.substr(0, endType.size() - dashes.size()) != type) {
        return std::nullopt;
      }
      auto bytes = decodeBase64(body);
      if (!bytes) return std::nullopt;
      pos = at;
      return PemBlock{std::move(type), std::move(*bytes)};
    }
    if (inHeaders) {
      // RFC 1421 style "Name: value" headers end at a blank line; the body never holds ':'.
      if (line.find(':') != std::string_view::npos) continue;
      if (line.empty() && body.empty()) {
        inHeaders = false;
        continue;
      }
      inHeaders = false;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string encodePem(std::string_view type, std::string_view der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));

  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(beginMark).append(type).append(dashes).push_back('\n');
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append(endMark).append(type).append(dashes).push_back('\n');
  return out;
}

std::vector<PemBlock> decodePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    // A BEGIN line counts only at the start of a line.
    size_t found = text.find(beginMark, pos);
    while (found != std::string_view::npos && found != 0 && text[found - 1] != '\n') {
      found = text.find(beginMark, found + 1);
    }
    if (found == std::string_view::npos) break;
    pos = found;
    if (auto block = decodeBlockAt(text, pos)) {
      blocks.push_back(std::move(*block));
    } else {
      pos = found + beginMark.size();  // malformed: go on looking after its BEGIN mark
    }
  }
  return blocks;
}

}  // namespace quorvel::tlstrust

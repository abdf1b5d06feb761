/*
 * Finds the byte ranges of a certificate's fields by stepping over DER elements, without decoding
 * what they contain. walkCertificate opens the outer SEQUENCE, then the tbs SEQUENCE inside it,
 * and calls expect for the fields in their fixed order; expect has readElement bound the element
 * and then moves the position past it. Offsets count from the start of the whole buffer, so a span
 * is only meaningful together with that buffer.
 */
#include "tlstrust/der.h"

#include <cstdint>

namespace quorvel::tlstrust {
namespace {

constexpr uint8_t tagInteger = 0x02;
constexpr uint8_t tagBitString = 0x03;
constexpr uint8_t tagSequence = 0x30;
constexpr uint8_t tagExplicit0 = 0xa0;

struct Element {
  uint8_t tag = 0;
  DerSpan whole;
  size_t contentOffset = 0;
  size_t contentLength = 0;
};

// Reads one element at POS within [POS, LIMIT). Only the definite, low-tag-number
// forms that DER allows.
std::optional<Element> readElement(std::string_view der, size_t pos, size_t limit) {
  if (pos + 2 > limit) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(der[i]); };
  Element e;
  e.tag = byte(pos);
  // Five set low bits mean that the tag number continues in further bytes, which the one-byte tag
  // can't hold.
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  size_t at = pos + 1;
  size_t length = byte(at++);
  if (length & 0x80) {
    const size_t octets = length & 0x7f;
    // Zero octets is the indefinite form, which DER forbids; a limit of four keeps the shifts
    // below within 32 bits.
    if (octets == 0 || octets > 4 || at + octets > limit) return std::nullopt;
    length = 0;
    // For the length bytes 82 01 0a, octets is 2 and length goes from 0x01 to 0x010a, which is
    // 266.
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | byte(at++);
  }
  // The checks above keep at <= limit, so this can't underflow, whereas at + length could wrap in
  // a 32-bit size_t.
  if (length > limit - at) return std::nullopt;
  e.contentOffset = at;
  e.contentLength = length;
  e.whole = DerSpan{pos, at - pos + length};
  return e;
}

// Reads the element at POS, requires TAG, and moves POS past it.
std::optional<Element> expect(std::string_view der, size_t& pos, size_t limit, uint8_t tag) {
  auto e = readElement(der, pos, limit);
  if (!e || e->tag != tag) return std::nullopt;
  pos = e->whole.offset + e->whole.length;
  return e;
}

}  // namespace

std::optional<CertificateParts> walkCertificate(std::string_view der) {
  size_t pos = 0;
  auto cert = expect(der, pos, der.size(), tagSequence);
  if (!cert || pos != der.size()) return std::nullopt;

  CertificateParts parts;
  size_t at = cert->contentOffset;
  const size_t certEnd = cert->contentOffset + cert->contentLength;
  auto tbs = expect(der, at, certEnd, tagSequence);
  // Each step runs only if the one before it succeeded, so a set sigValue proves that tbs and
  // sigAlg are set too.
  auto sigAlg = tbs ? expect(der, at, certEnd, tagSequence) : std::nullopt;
  auto sigValue = sigAlg ? expect(der, at, certEnd, tagBitString) : std::nullopt;
  if (!sigValue || at != certEnd) return std::nullopt;
  parts.tbs = tbs->whole;
  parts.signatureAlgorithm = sigAlg->whole;
  parts.signatureValue = sigValue->whole;

  size_t f = tbs->contentOffset;
  const size_t tbsEnd = tbs->contentOffset + tbs->contentLength;
  // The version is optional, so this only peeks: with another tag f stays put and the same element
  // is read again as the serial.
  if (auto first = readElement(der, f, tbsEnd); first && first->tag == tagExplicit0) {
    f = first->whole.offset + first->whole.length;  // version
  }
  auto serial = expect(der, f, tbsEnd, tagInteger);
  auto signature = serial ? expect(der, f, tbsEnd, tagSequence) : std::nullopt;
  auto issuer = signature ? expect(der, f, tbsEnd, tagSequence) : std::nullopt;
  auto validity = issuer ? expect(der, f, tbsEnd, tagSequence) : std::nullopt;
  auto subject = validity ? expect(der, f, tbsEnd, tagSequence) : std::nullopt;
  auto spki = subject ? expect(der, f, tbsEnd, tagSequence) : std::nullopt;
  if (!spki) return std::nullopt;
  parts.serial = serial->whole;
  parts.issuer = issuer->whole;
  parts.validity = validity->whole;
  parts.subject = subject->whole;
  parts.subjectPublicKeyInfo = spki->whole;
  return parts;
}

}  // namespace quorvel::tlstrust

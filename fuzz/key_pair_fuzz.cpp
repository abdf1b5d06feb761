// libFuzzer target for certificate and key loading below the PEM layer: the DER walker, the
// certificate parser and the private key parsers, reached through keyPairFromPem with DER
// that the fuzzer writes directly. Besides crashes and sanitizer reports it checks that the
// walker's parts lie inside the certificate, in their order.
//
// Input: one byte choosing the key's PEM label, two bytes (big-endian) giving the length of
// the certificate's DER, that DER, then the key's DER.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tlstrust/der.h"
#include "tlstrust/key_pair.h"
#include "tlstrust/pem.h"

namespace {

namespace tlstrust = quorvel::tlstrust;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "key_pair_fuzz", what); }

bool inside(const tlstrust::DerSpan& inner, const tlstrust::DerSpan& outer) {
  return inner.length > 0 && inner.offset >= outer.offset && inner.offset + inner.length <= outer.offset + outer.length;
}

void checkWalk(std::string_view der) {
  const auto parts = tlstrust::walkCertificate(der);
  if (!parts) return;
  const tlstrust::DerSpan whole{0, der.size()};
  check(inside(parts->tbs, whole) && inside(parts->signatureAlgorithm, whole) && inside(parts->signatureValue, whole),
        "a top-level part outside the certificate");
  check(parts->tbs.offset + parts->tbs.length <= parts->signatureAlgorithm.offset &&
            parts->signatureAlgorithm.offset + parts->signatureAlgorithm.length <= parts->signatureValue.offset,
        "top-level parts out of order");
  const tlstrust::DerSpan fields[] = {parts->serial, parts->issuer, parts->validity, parts->subject,
                                      parts->subjectPublicKeyInfo};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    check(inside(fields[i], parts->tbs), "a field outside the TBSCertificate");
    if (i > 0) check(fields[i - 1].offset + fields[i - 1].length <= fields[i].offset, "fields out of order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const char* const keyLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "CERTIFICATE"};
  const char* keyLabel = keyLabels[data[0] % std::size(keyLabels)];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t certLength = std::min<std::size_t>(rest.size(), std::size_t{data[1]} << 8 | data[2]);
  const std::string_view certDer = rest.substr(0, certLength);
  const std::string_view keyDer = rest.substr(certLength);

  checkWalk(certDer);
  // Bit 2 of the first byte adds the certificate a second time as the chain's next link.
  std::string certText = tlstrust::encodePem("CERTIFICATE", certDer);
  if (data[0] & 4) certText += certText;
  (void)tlstrust::keyPairFromPem(certText, tlstrust::encodePem(keyLabel, keyDer));
  return 0;
}

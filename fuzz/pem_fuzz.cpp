// libFuzzer target for PEM decoding and the certificate and key files made of it. Besides
// crashes and sanitizer reports it checks that every decoded block survives encoding and
// decoding again unchanged. The input is the certificate file's text, then, after the first
// NUL byte, the key file's (the certificate text serves as both without one).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tlstrust/key_pair.h"
#include "tlstrust/pem.h"

namespace {

namespace tlstrust = quorvel::tlstrust;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "pem_fuzz", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view certText = input.substr(0, nul);
  const std::string_view keyText = nul == std::string_view::npos ? input : input.substr(nul + 1);

  for (const auto& block : tlstrust::decodePem(certText)) {
    check(block.type.find("-----") == std::string::npos, "a type holding dashes");
    check(block.type.find('\n') == std::string::npos, "a type holding a line feed");
    const auto again = tlstrust::decodePem(tlstrust::encodePem(block.type, block.bytes));
    check(again.size() == 1, "an encoded block does not decode as one block");
    check(again[0].type == block.type && again[0].bytes == block.bytes, "an encoded block decodes to another");
  }
  (void)tlstrust::keyPairFromPem(certText, keyText);
  return 0;
}

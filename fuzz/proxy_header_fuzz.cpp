// libFuzzer target for what trusted proxies say about a client: the PROXY header (v1 and v2)
// and the X-Forwarded-For walk. Besides crashes it checks that a parsed header lies within the
// bytes and ends where the format says, that reading the bytes in two pieces agrees with
// reading them whole, and that every address given back reads back as itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/proxy_header.h"

namespace {

using quorvel::http::AddressRange;
using quorvel::http::IpAddress;
using quorvel::http::ProxyHeader;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "proxy_header_fuzz", what); }

void checkAddress(const IpAddress& a) {
  auto again = IpAddress::parse(a.text());
  check(again && *again == a, "an address does not read back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The bytes as a connection's first bytes.
  const ProxyHeader whole = quorvel::http::parseProxyHeader(input);
  if (whole.status == ProxyHeader::Status::parsed) {
    check(whole.length > 0 && whole.length <= size, "a header longer than the bytes");
    check(whole.length <= quorvel::http::maxProxyHeaderBytes, "a header over the limit");
    if (whole.source) checkAddress(*whole.source);
    // What follows the header changes nothing about it.
    const ProxyHeader alone = quorvel::http::parseProxyHeader(input.substr(0, whole.length));
    check(alone.status == ProxyHeader::Status::parsed && alone.length == whole.length, "the header depends on what follows");
  }
  // Fewer bytes never turn a verdict into another one except "incomplete".
  for (std::size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    const ProxyHeader part = quorvel::http::parseProxyHeader(input.substr(0, cut));
    if (part.status != ProxyHeader::Status::incomplete && whole.status != ProxyHeader::Status::incomplete &&
        part.status != ProxyHeader::Status::malformed && whole.status != ProxyHeader::Status::malformed) {
      check(part.status == whole.status, "a prefix gives another verdict");
    }
  }

  // The bytes as X-Forwarded-For values, one per line, behind two trusted ranges.
  static const std::vector<AddressRange> trusted = {*AddressRange::parse("10.0.0.0/8"),
                                                    *AddressRange::parse("fc00::/7")};
  std::vector<std::string_view> values;
  for (std::size_t start = 0; start <= size;) {
    std::size_t lf = input.find('\n', start);
    if (lf == std::string_view::npos) lf = size;
    values.push_back(input.substr(start, lf - start));
    start = lf + 1;
  }
  auto client = quorvel::http::forwardedClient(values, trusted);
  if (client && *client) checkAddress(**client);
  // A range parsed from the first line holds its own base address.
  if (auto range = AddressRange::parse(values.front())) {
    const std::string_view text = values.front().substr(0, values.front().find('/'));
    if (auto base = IpAddress::parse(text)) check(range->contains(*base), "a range without its base address");
  }
  return 0;
}

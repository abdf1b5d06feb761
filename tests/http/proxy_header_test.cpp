// Client addresses from trusted proxies: address ranges, the PROXY header in both versions,
// and the X-Forwarded-For walk.
#include "http/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::http {
namespace {

using Status = ProxyHeader::Status;

TEST(AddressRangeTest, ParsesAndMatches) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // a dual-stack listener's form of the same peer
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 ranges hold IPv4 only
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fc00::/7", "fdff::1", true},
      {"::1/128", "::1", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    auto range = AddressRange::parse(c.range);
    // The assertion ends the whole test, later rows included, because range is dereferenced below.
    ASSERT_TRUE(range);
    auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(range->contains(*address), c.inside);
  }
  for (std::string_view bad : {std::string_view("1.2.3.4\0junk", 12), std::string_view("1.2.3.4\0", 8),
                               std::string_view("1.2.3.4 "), std::string_view("::1\0", 4)}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << testing::PrintToString(std::string(bad));
  }
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.1/8", "10.0.0.0/", "10.0.0.0/x", "::/129", "host/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(AddressRange::parse(bad)) << bad;
  }
}

// A line that could still become a valid header is incomplete, one that can't be a PROXY line is
// absent, and one that starts as PROXY but breaks the format is malformed. Rows with a NUL inside
// need their byte count, or the string would end there.
TEST(ProxyHeaderTest, VersionOneLines) {
  struct Case {
    std::string bytes;
    Status status;
    std::string source;  // empty: none
  } cases[] = {
      {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\nGET /", Status::parsed, "192.0.2.1"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n", Status::parsed, "2001:db8::1"},
      {"PROXY UNKNOWN\r\n", Status::parsed, ""},
      {"PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", Status::parsed, ""},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 56324", Status::incomplete, ""},
      {"PRO", Status::incomplete, ""},
      {"GET / HTTP/1.1\r\n", Status::absent, ""},
      {"PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n", Status::malformed, ""},
      {"PROXY TCP6 192.0.2.1 198.51.100.2 1 2\r\n", Status::malformed, ""},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 65536 443\r\n", Status::malformed, ""},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 443\r\n", Status::malformed, ""},
      {"PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n", Status::malformed, ""},
      {"PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n", Status::malformed, ""},
      {"PROXY " + std::string(120, 'x'), Status::malformed, ""},
      // The address is the whole field: nothing hides behind a NUL or after it.
      {std::string("PROXY TCP4 1.2.3.4\0junk 198.51.100.2 1 2\r\n", 42), Status::malformed, ""},
      {std::string("PROXY TCP4 1.2.3.4\0 198.51.100.2 1 2\r\n", 38), Status::malformed, ""},
      {"PROXY TCP4 1.2.3.4junk 198.51.100.2 1 2\r\n", Status::malformed, ""},
      {"PROXY TCP4 1.2.3.4\x01 198.51.100.2 1 2\r\n", Status::malformed, ""},
      {std::string("PROXY UNKNOWN\0\r\n", 16), Status::malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ProxyHeader h = parseProxyHeader(c.bytes);
    EXPECT_EQ(h.status, c.status) << h.detail;
    if (c.status == Status::malformed) {
      EXPECT_FALSE(h.detail.empty());
    }
    // Only a parsed header has a length and a source to check.
    if (c.status != Status::parsed) continue;
    // The length covers the line with its CRLF and nothing after it. In the first row it is 45, so
    // bytes 43 and 44 are the CRLF and "GET /" is left over.
    EXPECT_EQ(c.bytes.substr(h.length - 2, 2), "\r\n");
    EXPECT_EQ(h.source ? h.source->text() : "", c.source);
    if (h.source) {
      // Every row with a source uses this port, so a new one must use it too.
      EXPECT_EQ(h.sourcePort, 56324);
    }
  }
}

// Builds a binary header: the 12-byte signature, one byte each for version with command and for
// family, a two-byte body length, then the body. The length always matches the body given, so a
// truncated header has to be cut from the result.
std::string v2(std::uint8_t versionCommand, std::uint8_t family, const std::string& body) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(versionCommand);
  h += static_cast<char>(family);
  // High byte first: a 216-byte body is written as 0x00 0xd8.
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

TEST(ProxyHeaderTest, VersionTwoHeaders) {
  const std::string v4Body("\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb", 12);
  // Two 16-byte addresses and two 2-byte ports. Only source bytes are set below, giving
  // 2001:db8::5.
  std::string v6Body(36, '\0');
  v6Body[0] = '\x20', v6Body[1] = '\x01', v6Body[2] = '\x0d', v6Body[3] = '\xb8', v6Body[15] = '\x05';
  const std::string tlv("\x04\x00\x01\x00", 4);
  struct Case {
    std::string bytes;
    Status status;
    std::string source;
  } cases[] = {
      {v2(0x21, 0x11, v4Body) + "GET /", Status::parsed, "192.0.2.1"},
      {v2(0x21, 0x11, v4Body + tlv), Status::parsed, "192.0.2.1"},  // TLVs are skipped
      {v2(0x21, 0x21, v6Body), Status::parsed, "2001:db8::5"},
      {v2(0x20, 0x00, ""), Status::parsed, ""},      // LOCAL: the proxy's own connection
      {v2(0x21, 0x31, std::string(216, 'x')), Status::parsed, ""},  // AF_UNIX: no address
      {v2(0x21, 0x11, v4Body).substr(0, 20), Status::incomplete, ""},
      {std::string("\r\n\r\n\0\r\n", 7), Status::incomplete, ""},
      {v2(0x11, 0x11, v4Body), Status::malformed, ""},  // version 1 in the binary form
      {v2(0x22, 0x11, v4Body), Status::malformed, ""},  // unknown command
      {v2(0x21, 0x11, v4Body.substr(0, 8)), Status::malformed, ""},
      {v2(0x21, 0x21, v4Body), Status::malformed, ""},
      {v2(0x21, 0x11, std::string(maxProxyHeaderBytes, 'x')), Status::malformed, ""},
  };
  // Two short rows differ in what the length field says. Cutting the finished header to 20 bytes
  // leaves 4 of 12 announced body bytes, so more may come: incomplete. An 8-byte body announced as
  // 8 is all there but can't hold the IPv4 fields: malformed.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ProxyHeader h = parseProxyHeader(c.bytes);
    EXPECT_EQ(h.status, c.status) << h.detail;
    if (c.status != Status::parsed) continue;
    EXPECT_EQ(h.source ? h.source->text() : "", c.source);
  }
  // 16 bytes of fixed header plus the 12-byte body; "GET /" isn't counted.
  EXPECT_EQ(parseProxyHeader(v2(0x21, 0x11, v4Body) + "GET /").length, 28u);
  EXPECT_EQ(parseProxyHeader(v2(0x21, 0x11, v4Body)).sourcePort, 56324);
  // The source port follows both addresses, at offset 32. Its two bytes differ so that a swapped
  // order would show, as 0x0201.
  v6Body[32] = '\x01', v6Body[33] = '\x02';
  EXPECT_EQ(parseProxyHeader(v2(0x21, 0x21, v6Body)).sourcePort, 0x0102);
}

TEST(ForwardedClientTest, RightMostUntrustedEntry) {
  const std::vector<AddressRange> trusted = {*AddressRange::parse("10.0.0.0/8"), *AddressRange::parse("fd00::/8")};
  struct Case {
    std::vector<std::string_view> values;
    std::string client;  // "" none, "!" refused
  } cases[] = {
      {{"203.0.113.7"}, "203.0.113.7"},
      {{"203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {{"6.6.6.6, 203.0.113.7, 10.0.0.2"}, "203.0.113.7"},  // the spoofed left-most entry is ignored
      {{"6.6.6.6", "203.0.113.7,10.0.0.2"}, "203.0.113.7"}, // several headers read as one list
      {{"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},                  // all trusted: the left-most
      {{"[2001:db8::9]:443, fd00::1"}, "2001:db8::9"},
      {{"203.0.113.7:5678"}, "203.0.113.7"},
      {{"garbage, 203.0.113.7"}, "203.0.113.7"},  // never reached
      {{"203.0.113.7, garbage"}, "!"},
      {{"[203.0.113.7]"}, "!"},
      {{""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    auto client = forwardedClient(c.values, trusted);
    // A refusal is an error, unlike a list without entries, which succeeds and holds no address.
    // Hence the two dereferences below: one for the result, one for the address in it.
    if (c.client == "!") {
      EXPECT_FALSE(client);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(*client ? (*client)->text() : "", c.client);
  }
}

}  // namespace
}  // namespace quorvel::http

// Behind a proxy: with --trusted-proxy, the client address a trusted peer gives (a PROXY
// header before anything else, or X-Forwarded-For) is the one the per-address limit counts
// and log lines name; what an untrusted peer says is never believed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "support/tls_client.h"
#include "tlstrust/pki.h"

namespace quorvel::test {
namespace {

namespace pki = quorvel::tlstrust::testing;

std::string v1(const std::string& source, int port = 40000) {
  return "PROXY TCP4 " + source + " 127.0.0.1 " + std::to_string(port) + " 7347\r\n";
}

// A version 2 PROXY header for an IPv4 TCP connection from a.b.c.d:port.
std::string v2(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 40000) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += "\x21\x11";
  h += std::string("\x00\x0c", 2);
  h += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
  h += std::string("\x7f\x00\x00\x01", 4);
  h += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff), '\x1c', '\xb3'};
  return h;
}

std::string upgradeRequest(const std::string& extraHeaders = "") {
  return "GET /ws?alias=a HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraHeaders + "\r\n";
}

// Status of the answer to an upgrade sent after `prefix` on a new connection; the
// connection is kept open in `held` (a member stays a member).
int upgradeStatus(std::uint16_t port, const std::string& prefix, std::vector<RawClient>& held,
                  const std::string& extraHeaders = "") {
  auto client = RawClient::connect(port);
  if (!client) return -1;
  if (!client->send(prefix + upgradeRequest(extraHeaders))) return -2;
  auto response = client->readResponse();
  if (!response) return -3;
  held.push_back(std::move(*client));
  return response->status;
}

class ProxyTest : public ServerTest {};

TEST_F(ProxyTest, AProxyHeaderNamesTheAddressThePerAddressLimitCounts) {
  startServer({"--trusted-proxy", "127.0.0.0/8", "--max-per-ip", "2"});
  ASSERT_TRUE(server_);
  const std::uint16_t port = server_->port();
  std::vector<RawClient> held;
  struct Case {
    std::string name;
    std::string header;  // names one client address each time
  } cases[] = {
      {"v1", v1("198.51.100.7")},
      {"v2", v2(203, 0, 113, 9)},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 ::1 40000 7347\r\n"},
      {"none: the proxy's own address", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upgradeStatus(port, c.header, held), 101);
    EXPECT_EQ(upgradeStatus(port, c.header, held), 101);
    EXPECT_EQ(upgradeStatus(port, c.header, held), 429);
  }
  // LOCAL (the proxy's own connection, e.g. a health check) and UNKNOWN name nobody: the
  // proxy's address, which is full by now.
  EXPECT_EQ(upgradeStatus(port, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), held), 429);
  EXPECT_EQ(upgradeStatus(port, "PROXY UNKNOWN\r\n", held), 429);
}

TEST_F(ProxyTest, ThePerAddressLimitCountsAnIPv6ClientByItsSlash64) {
  startServer({"--trusted-proxy", "127.0.0.0/8", "--max-per-ip", "3"});
  ASSERT_TRUE(server_);
  const std::uint16_t port = server_->port();
  std::vector<RawClient> held;
  auto tcp6 = [](const std::string& source) { return "PROXY TCP6 " + source + " ::1 40000 7347\r\n"; };
  // Four addresses of one /64 are one client: the fourth is one too many.
  EXPECT_EQ(upgradeStatus(port, tcp6("2001:db8:1:2::1"), held), 101);
  EXPECT_EQ(upgradeStatus(port, tcp6("2001:db8:1:2::2"), held), 101);
  EXPECT_EQ(upgradeStatus(port, tcp6("2001:db8:1:2:ffff:ffff:ffff:ffff"), held), 101);
  EXPECT_EQ(upgradeStatus(port, tcp6("2001:db8:1:2::4"), held), 429);
  // The next /64 is someone else; IPv4 keeps counting each address.
  EXPECT_EQ(upgradeStatus(port, tcp6("2001:db8:1:3::1"), held), 101);
  EXPECT_EQ(upgradeStatus(port, v1("198.51.100.1"), held), 101);
  EXPECT_EQ(upgradeStatus(port, v1("198.51.100.2"), held), 101);
}

TEST_F(ProxyTest, AfterAProxyHeaderXForwardedForIsNeverBelieved) {
  startServer({"--trusted-proxy", "127.0.0.0/8", "--max-per-ip", "1"});
  ASSERT_TRUE(server_);
  const std::uint16_t port = server_->port();
  std::vector<RawClient> held;
  // The proxy's own address (127.0.0.1) holds its one slot; a header that names 198.51.100.7
  // takes that address's.
  ASSERT_EQ(upgradeStatus(port, "", held), 101);
  ASSERT_EQ(upgradeStatus(port, v1("198.51.100.7"), held), 101);
  struct Case {
    std::string name;
    std::string header;
  } cases[] = {
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n"},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n"},
      {"v2 LOCAL", std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16)},
      {"v2 PROXY, AF_UNSPEC", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x00\x00\x00", 16)},
      {"v1 naming an address", v1("198.51.100.7")},
  };
  int fresh = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an address the connection is the proxy's own, which is full; with one, that
    // address counts; what X-Forwarded-For says changes neither.
    const std::string xff = "X-Forwarded-For: 203.0.113." + std::to_string(fresh++) + "\r\n";
    EXPECT_EQ(upgradeStatus(port, c.header, held, xff), 429);
  }
  // Without a PROXY header X-Forwarded-For still names the client.
  EXPECT_EQ(upgradeStatus(port, "", held, "X-Forwarded-For: 203.0.113.99\r\n"), 101);
}

TEST_F(ProxyTest, AnUntrustedPeersProxyHeaderIsABadRequest) {
  startServer({"--trusted-proxy", "10.0.0.0/8"});
  ASSERT_TRUE(server_);
  for (const std::string& header : {v1("198.51.100.7"), v2(203, 0, 113, 9)}) {
    SCOPED_TRACE(header);
    auto client = RawClient::connect(server_->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(header + upgradeRequest()));
    auto response = client->readResponse();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(client->readUntilClosed());
  }
}

TEST_F(ProxyTest, AMalformedHeaderFromATrustedPeerIsRefusedAndLogged) {
  startServer({"--trusted-proxy", "127.0.0.1/32"});
  ASSERT_TRUE(server_);
  struct Case {
    std::string sent;
    std::string logged;  // after "from 127.0.0.1:PORT: "
  } cases[] = {
      {"PROXY TCP4 198.51.100.7\r\n" + upgradeRequest(), "http: bad PROXY header from "},
      {"PROXY TCP4 example.com 127.0.0.1 1 2\r\n" + upgradeRequest(), "http: bad PROXY header from "},
      {std::string("PROXY TCP4 1.2.3.4\0junk 127.0.0.1 1 2\r\n", 39) + upgradeRequest(), "http: bad PROXY header from "},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x04", 16) + "abcd", "http: bad PROXY header from "},
      {upgradeRequest("X-Forwarded-For: 198.51.100.7, not-an-address\r\n"), "http: bad X-Forwarded-For from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto client = RawClient::connect(server_->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.sent));
    auto response = client->readResponse();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 400);
    const std::string prefix = c.logged + "127.0.0.1:" + std::to_string(client->localPort()) + ": ";
    auto line = server_->waitForStderrLine(
        [&](std::string_view l) { return logMessage(l).value_or("").rfind(prefix, 0) == 0; }, kIoTimeout);
    EXPECT_TRUE(line) << "no log line starting " << prefix;
  }
}

TEST_F(ProxyTest, XForwardedForNamesTheRightMostUntrustedAddress) {
  startServer({"--trusted-proxy", "127.0.0.0/8", "--trusted-proxy", "10.0.0.0/8", "--max-per-ip", "2"});
  ASSERT_TRUE(server_);
  const std::uint16_t port = server_->port();
  std::vector<RawClient> held;
  // The same client each time: a left-most entry a client wrote itself is never believed,
  // and our own proxies on the right are skipped.
  EXPECT_EQ(upgradeStatus(port, "", held, "X-Forwarded-For: 203.0.113.5\r\n"), 101);
  EXPECT_EQ(upgradeStatus(port, "", held, "X-Forwarded-For: 198.51.100.1, 203.0.113.5, 10.1.2.3\r\n"), 101);
  EXPECT_EQ(upgradeStatus(port, "", held, "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-For: 203.0.113.5:8080\r\n"), 429);
  // Someone else entirely, and the proxy itself when the header is missing.
  EXPECT_EQ(upgradeStatus(port, "", held, "X-Forwarded-For: 198.51.100.1\r\n"), 101);
  EXPECT_EQ(upgradeStatus(port, "", held), 101);
  EXPECT_EQ(upgradeStatus(port, "", held), 101);
  EXPECT_EQ(upgradeStatus(port, "", held), 429);
}

TEST_F(ProxyTest, AnUntrustedPeersXForwardedForIsIgnored) {
  startServer({"--trusted-proxy", "10.0.0.0/8", "--max-per-ip", "2"});
  ASSERT_TRUE(server_);
  std::vector<RawClient> held;
  EXPECT_EQ(upgradeStatus(server_->port(), "", held, "X-Forwarded-For: 203.0.113.1\r\n"), 101);
  EXPECT_EQ(upgradeStatus(server_->port(), "", held, "X-Forwarded-For: 203.0.113.2\r\n"), 101);
  EXPECT_EQ(upgradeStatus(server_->port(), "", held, "X-Forwarded-For: 203.0.113.3\r\n"), 429);
}

TEST(ProxyTlsTest, AProxyHeaderComesBeforeTheTLSHandshake) {
  pki::TempDir dir;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1), 0);
  auto server = ServerProcess::startOnPort([](std::uint16_t port) -> std::vector<std::string> {
    return {"--addr", "127.0.0.1:" + std::to_string(port), "--trusted-proxy", "127.0.0.0/8", "--max-per-ip", "1"};
  });
  ASSERT_TRUE(server) << server.error().message();
  std::uint16_t port = (*server)->port();

  std::vector<std::unique_ptr<TlsClient>> held;
  auto upgradeVia = [&](const std::string& header) -> int {
    auto client = TlsClient::connect(port);
    if (!client || !(*client)->sendRaw(header) || !(*client)->handshake()) return -1;
    if (!(*client)->stream().send(upgradeRequest())) return -2;
    auto response = (*client)->stream().readResponse();
    if (!response) return -3;
    held.push_back(std::move(*client));
    return response->status;
  };
  EXPECT_EQ(upgradeVia(v1("198.51.100.7")), 101);
  EXPECT_EQ(upgradeVia(v2(203, 0, 113, 9)), 101);
  EXPECT_EQ(upgradeVia(v1("198.51.100.7")), 429);

  // A handshake that fails is logged with the address the header named.
  auto broken = RawClient::connect(port);
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->send(v1("198.51.100.8", 41234) + "not a handshake"));
  EXPECT_TRUE(broken->readUntilClosed());
  auto line = (*server)->waitForStderrLine(
      [](std::string_view l) {
        return logMessage(l).value_or("").rfind("http: TLS handshake error from 198.51.100.8:41234: ", 0) == 0;
      },
      kIoTimeout);
  EXPECT_TRUE(line) << ::testing::PrintToString((*server)->stderrLines());
}

}  // namespace
}  // namespace quorvel::test

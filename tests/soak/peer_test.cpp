// The soak's peers share one thread, and with it OpenSSL's per-thread error queue: what one
// peer's TLS failure leaves there must not end the others.
#include "soak/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soak/client_tls.h"
#include "support/server_process.h"
#include "tlstrust/pki.h"

namespace quorvel::soak {
namespace {

namespace pki = quorvel::tlstrust::testing;
using namespace std::chrono_literals;

// What one peer went through.
struct Seen final : PeerHandler {
  bool opened = false;
  std::vector<std::string> messages;
  std::optional<EndReason> ended;

  void onOpen(Peer&) override { opened = true; }
  void onMessage(Peer&, std::string_view payload) override { messages.emplace_back(payload); }
  void onEnd(Peer&, EndReason reason) override { ended = reason; }
};

TEST(SoakPeerTest, AForgedRecordEndsOnlyThePeerThatSentIt) {
  pki::TempDir dir;
  pki::Key key = pki::ecKey();
  pki::Cert cert = pki::makeCert({.cn = "soak.example.test", .dnsNames = {"soak.example.test"}}, key.get());
  pki::writeFile(dir / "cert.pem", pki::pemOf(cert.get()));
  pki::writeFile(dir / "key.pem", pki::pkcs8PemOf(key.get()));
  auto port = test::freeLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  auto server = test::ServerProcess::startWithArgs({"--addr", "127.0.0.1:" + std::to_string(*port), "--tls-cert",
                                                    dir / "cert.pem", "--tls-key", dir / "key.pem"});
  ASSERT_TRUE(server) << server.error().message();
  auto context = makeClientContext();
  ASSERT_TRUE(context) << context.error().message();

  EventLoop loop;
  ASSERT_TRUE(loop.valid());
  PeerTarget target;
  target.server.sin_family = AF_INET;
  target.server.sin_port = htons(*port);
  target.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.source.s_addr = htonl(INADDR_LOOPBACK);
  target.tls = context->get();
  constexpr int count = 4;
  std::array<Seen, count> seen;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<Peer>(loop, seen[i]));
    peers[i]->start(target, "/ws?room=dev&alias=p" + std::to_string(i));
  }
  auto othersEnded = [&] {
    for (int i = 1; i < count; ++i) {
      if (seen[i].ended) return true;
    }
    return false;
  };
  ASSERT_TRUE(loop.runUntil(
      [&] {
        for (const Seen& s : seen) {
          if (!s.opened && !s.ended) return false;
        }
        return true;
      },
      10s));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(seen[i].opened && !seen[i].ended) << "p" << i;

  // An application-data record that no key sealed: the server answers with an alert, which
  // fails this peer's next read.
  std::string forged("\x17\x03\x03\x00\x20", 5);
  forged.append(32, '\x5a');
  peers[0]->sendPastTls(forged);
  ASSERT_TRUE(loop.runUntil([&] { return seen[0].ended.has_value() || othersEnded(); }, 10s));
  EXPECT_TRUE(seen[0].ended.has_value());

  // The others go on sending and receiving, reads that have to wait included.
  for (int from = 1; from < count && !othersEnded(); ++from) {
    SCOPED_TRACE("from p" + std::to_string(from));
    peers[from]->sendText("hello " + std::to_string(from));
    auto allHeard = [&] {
      for (int i = 1; i < count; ++i) {
        std::size_t expected = static_cast<std::size_t>(i < from ? from - 1 : from);
        if (i != from && seen[i].messages.size() < expected) return false;
      }
      return true;
    };
    // A little longer after everyone heard it, for the reads that follow a message.
    EXPECT_TRUE(loop.runUntil([&] { return allHeard() || othersEnded(); }, 10s));
    loop.runUntil(othersEnded, 100ms);
  }
  for (int i = 1; i < count; ++i) {
    EXPECT_FALSE(seen[i].ended) << "p" << i << " ended: " << endReasonText(*seen[i].ended);
    EXPECT_EQ(seen[i].messages.size(), static_cast<std::size_t>(count - 2)) << "p" << i;
  }
  EXPECT_TRUE(server.value()->running()) << server.value()->howEnded();
}

}  // namespace
}  // namespace quorvel::soak

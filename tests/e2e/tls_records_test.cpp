// A TLS connection's records after the handshake, as independent OpenSSL clients see them:
// every TLS 1.3 cipher suite, key updates, resumed sessions, forged records and the close.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/tls_client.h"
#include "support/ws_frames.h"
#include "tlstrust/pki.h"

namespace quorvel::test {
namespace {

namespace pki = quorvel::tlstrust::testing;

// The cores this process may run on, as the server counts them.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

// A server with an operator's certificate on a free loopback port.
class TlsRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = pki::ecKey();
    cert_ = pki::makeCert({.cn = "chat.example.test", .dnsNames = {"chat.example.test"}}, key_.get());
    pki::writeFile(dir_ / "cert.pem", pki::pemOf(cert_.get()));
    pki::writeFile(dir_ / "key.pem", pki::pkcs8PemOf(key_.get()));
    auto server = ServerProcess::startOnPort([&](std::uint16_t port) -> std::vector<std::string> {
      return {"--addr", "127.0.0.1:" + std::to_string(port), "--tls-cert", dir_ / "cert.pem", "--tls-key", dir_ / "key.pem"};
    });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->port();
  }

  // A client that has joined `room` as `alias`; null after a failure, which is reported.
  std::unique_ptr<TlsClient> member(const std::string& room, const std::string& alias, const TlsOptions& options = {}) {
    auto client = TlsClient::open(port_, options);
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return nullptr;
    auto reply = (*client)->stream().upgrade("/ws?room=" + room + "&alias=" + alias);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? std::move(*client) : nullptr;
  }

  // Sends `text` from `from` (whose alias is `alias`) and expects `to` to receive it.
  static void expectRelayed(TlsClient& from, const std::string& alias, TlsClient& to, const std::string& text) {
    ASSERT_TRUE(from.stream().send(clientFrame(kText, text)));
    auto frame = to.stream().readFrame();
    ASSERT_TRUE(frame) << frame.error().message() << "; server ended TLS with: " << to.endReason();
    EXPECT_EQ(frame->opcode, kText);
    EXPECT_EQ(frame->payload.size(), alias.size() + 2 + text.size());
    EXPECT_TRUE(frame->payload == alias + ": " + text) << "payload differs";
  }

  pki::TempDir dir_;
  pki::Key key_;
  pki::Cert cert_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TlsRecordsTest, EverySuiteCarriesSmallAndMultiRecordMessagesBothWays) {
  // 300 000 bytes need 19 records of at most 16 KiB each way.
  const std::string large = [] {
    std::string s(300000, 'x');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    TlsOptions options{.ciphersuites = suite};
    // Three members, so that each message has two writers, which send together.
    auto ann = member(suite, "ann", options);
    auto bob = member(suite, "bob", options);
    auto carl = member(suite, "carl", options);
    ASSERT_TRUE(ann && bob && carl);
    for (const auto& [from, alias, text] : {std::tuple{ann.get(), "ann", std::string("hi")},
                                            std::tuple{bob.get(), "bob", large},
                                            std::tuple{carl.get(), "carl", std::string("and back")},
                                            std::tuple{ann.get(), "ann", std::string()}}) {
      SCOPED_TRACE(alias);
      ASSERT_TRUE(from->stream().send(clientFrame(kText, text)));
      for (TlsClient* to : {ann.get(), bob.get(), carl.get()}) {
        if (to == from) continue;
        auto frame = to->stream().readFrame();
        ASSERT_TRUE(frame) << frame.error().message() << "; server ended TLS with: " << to->endReason();
        EXPECT_TRUE(frame->payload == std::string(alias) + ": " + text) << "payload differs";
      }
    }
  }
}

TEST_F(TlsRecordsTest, ClientKeyUpdatesAreFollowedAndAnsweredWhenAsked) {
  auto ann = member("dev", "ann");
  auto bob = member("dev", "bob");
  ASSERT_TRUE(ann && bob);

  ann->keyUpdateBeforeNextSend(false);
  expectRelayed(*ann, "ann", *bob, "after my update");
  expectRelayed(*bob, "bob", *ann, "no answer owed");
  EXPECT_EQ(ann->keyUpdatesReceived(), 0);

  ann->keyUpdateBeforeNextSend(true);
  expectRelayed(*ann, "ann", *bob, "update yours too");
  expectRelayed(*bob, "bob", *ann, "under the server's next key");
  EXPECT_EQ(ann->keyUpdatesReceived(), 1);

  // A receiver that updates goes on receiving, and so does everyone else.
  bob->keyUpdateBeforeNextSend(true);
  expectRelayed(*bob, "bob", *ann, "bob updated");
  expectRelayed(*ann, "ann", *bob, "and still hears ann");
  EXPECT_EQ(bob->keyUpdatesReceived(), 1);
}

TEST_F(TlsRecordsTest, ResumedSessionCarriesMessages) {
  auto ann = member("dev", "ann");
  ASSERT_TRUE(ann);
  std::string session;
  for (int i = 0; i < 100 && (session = ann->session()).empty(); ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_FALSE(session.empty()) << "no session ticket came";

  auto bob = member("dev", "bob", {.resumeFrom = session});
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->resumed());
  expectRelayed(*ann, "ann", *bob, "hi");
  expectRelayed(*bob, "bob", *ann, "hi back");
}

TEST_F(TlsRecordsTest, ForgedRecordEndsOnlyItsConnection) {
  // The server takes connections into its event loops (one per core it may use, like this
  // process) in turn: with two members more than it has loops, some share the forger's loop,
  // and with it the loop's record buffers and OpenSSL's error queue.
  const int members = usableCores() + 2;
  const std::string large(800000, 'l');
  // An application-data record of 32 bytes that no key sealed.
  std::string forged("\x17\x03\x03\x00\x20", 5);
  forged.append(32, '\x5a');
  for (bool largeOnItsWay : {false, true}) {
    SCOPED_TRACE(largeOnItsWay ? "a large message on its way to the forger" : "an idle forger");
    const std::string room = largeOnItsWay ? "busy" : "idle";
    std::vector<std::unique_ptr<TlsClient>> clients;  // the first one forges
    for (int i = 0; i < members; ++i) {
      clients.push_back(member(room, "m" + std::to_string(i)));
      ASSERT_TRUE(clients.back());
    }
    // Not read by the forger, so the server may still be sending it when the forgery comes.
    if (largeOnItsWay) {
      ASSERT_TRUE(clients[1]->stream().send(clientFrame(kText, large)));
    }
    ASSERT_TRUE(clients[0]->sendRaw(forged));
    auto rest = clients[0]->stream().readUntilClosed();
    ASSERT_TRUE(rest) << rest.error().message();
    if (!largeOnItsWay) {
      EXPECT_NE(clients[0]->endReason().find("bad record mac"), std::string::npos) << clients[0]->endReason();
    } else {
      for (int to = 2; to < members; ++to) {
        auto frame = clients[to]->stream().readFrame();
        ASSERT_TRUE(frame) << "m" << to << ": " << frame.error().message() << "; " << clients[to]->endReason();
        EXPECT_TRUE(frame->payload == "m1: " + large) << "payload differs";
      }
    }
    // Everyone else goes on sending and receiving.
    for (int from = 1; from < members; ++from) {
      const std::string text = "from m" + std::to_string(from);
      ASSERT_TRUE(clients[from]->stream().send(clientFrame(kText, text)));
      for (int to = 1; to < members; ++to) {
        if (to == from) continue;
        auto frame = clients[to]->stream().readFrame();
        ASSERT_TRUE(frame) << "m" << to << ": " << frame.error().message() << "; " << clients[to]->endReason();
        EXPECT_EQ(frame->payload, "m" + std::to_string(from) + ": " + text);
      }
    }
    auto late = member(room, "late");
    ASSERT_TRUE(late);
    expectRelayed(*late, "late", *clients[1], "still here");
  }
  EXPECT_TRUE(server_->running()) << server_->howEnded();
}

TEST_F(TlsRecordsTest, ServerClosesWithCloseNotify) {
  auto ann = member("dev", "ann");
  ASSERT_TRUE(ann);
  ASSERT_TRUE(ann->stream().send(clientFrame(kClose, closePayload(1000))));
  auto frame = ann->stream().readFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->opcode, kClose);
  auto rest = ann->stream().readUntilClosed();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(ann->endReason(), "close_notify");
}

TEST_F(TlsRecordsTest, RecordsKeepToTheSizeTheClientAskedFor) {
  // A client that asked for small records (max_fragment_length) aborts on a larger one; a
  // message of 1 MiB needs thousands of them.
  const std::string large = [] {
    std::string s(1048576, 'x');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
  }();
  for (int size : {512, 4096}) {
    SCOPED_TRACE(size);
    const std::string room = "fragments" + std::to_string(size);
    auto small = member(room, "small", {.maxFragmentLength = size});
    auto other = member(room, "other");
    ASSERT_TRUE(small && other);
    expectRelayed(*other, "other", *small, large);
    expectRelayed(*small, "small", *other, "and back in small records");
    expectRelayed(*other, "other", *small, "still talking");
  }
}

TEST_F(TlsRecordsTest, TheClientsEndIsAnsweredWithCloseNotify) {
  struct Case {
    const char* name;
    bool upgraded;
    bool withCloseNotify;  // else a bare FIN
  };
  for (const Case& c : {Case{"member, close_notify", true, true}, Case{"member, FIN", true, false},
                        Case{"before a request, close_notify", false, true},
                        Case{"before a request, FIN", false, false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TlsClient> client;
    if (c.upgraded) {
      client = member("closing", "ann");
    } else {
      auto opened = TlsClient::open(port_);
      ASSERT_TRUE(opened) << opened.error().message();
      client = std::move(*opened);
    }
    ASSERT_TRUE(client);
    if (c.withCloseNotify) client->closeNotify();
    else client->shutdownTcpWrite();
    auto rest = client->stream().readUntilClosed();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(client->endReason(), "close_notify");
  }
}

}  // namespace
}  // namespace quorvel::test

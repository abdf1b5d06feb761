// The client stream over a socket pair: the test is the server, byte by byte when it matters.
#include "wire/client_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/handshake.h"
#include "ws/upgrade.h"

namespace quorvel::wire {
namespace {

// Fixed, so that both the request the stream should send and the accept value it expects can be
// worked out in the test.
constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Recorder final : StreamHandler {
  bool opened = false;
  std::vector<std::string> messages;
  std::optional<Ending> ending;
  void onOpen(ClientStream&) override { opened = true; }
  void onMessage(ClientStream&, std::string_view payload) override { messages.emplace_back(payload); }
  void onEnd(ClientStream&, const Ending& how) override { ending = how; }
};

// Neither side has a thread, and the socket pair does not block. The stream is moved on only by
// advance(), so a test decides exactly which bytes have arrived at each check.
class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    server_ = pair[1];
    StreamSettings settings;
    settings.target = "/ws?alias=t";
    settings.hostHeader = "test";
    settings.key = std::string(sampleKey);
    settings.messageLimit = 1000;
    stream_.start(pair[0], std::move(settings));
    advance();
    ASSERT_EQ(stream_.phase(), Phase::upgrading);
    // Reading the request here also empties the socket, so a later received() returns only what
    // the stream sent afterwards.
    EXPECT_EQ(received(), upgradeRequest("/ws?alias=t", "test", sampleKey));
  }
  void TearDown() override { ::close(server_); }

  void advance() { stream_.advance(true, true, buffer_, sizeof buffer_, 4); }
  void serverSends(std::string_view bytes) {
    ASSERT_EQ(::send(server_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    advance();
  }
  // Takes whatever is waiting and returns an empty string when there is nothing; it never waits.
  std::string received() {
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(server_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) all.append(chunk, n);
    return all;
  }
  std::string accepted() { return ws::switchingProtocolsReply(ws::acceptValue(sampleKey)); }

  Recorder seen_;
  ClientStream stream_{seen_};
  int server_ = -1;
  char buffer_[1024];
};

TEST_F(ClientStreamTest, AReplyHeadSplitAcrossReadsOpensOnceWhole) {
  const std::string reply = accepted() + std::string("\x81\x02hi", 4);
  // Sends all of the head but its last byte. With a head of 100 bytes, bytes 0 to 98 go one at a
  // time, and the send after the loop carries byte 99 together with the four-byte frame, so the
  // message must be read from the same bytes that open the stream.
  for (std::size_t i = 0; i + 1 < reply.size() - 4; ++i) {
    serverSends(reply.substr(i, 1));
    ASSERT_FALSE(seen_.opened) << "after byte " << i;
    ASSERT_FALSE(seen_.ending) << "after byte " << i;
  }
  serverSends(reply.substr(reply.size() - 5));
  EXPECT_TRUE(seen_.opened);
  EXPECT_EQ(seen_.messages, std::vector<std::string>{"hi"});
}

TEST_F(ClientStreamTest, AHeadPastTheBoundIsRefused) {
  serverSends("HTTP/1.1 101 Switching Protocols\r\n");
  const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Each filler line is 1012 bytes and no blank line is ever sent, so the head cannot end by
  // itself; the refusal has to come within 80960 bytes. The loop stops at the ending, since
  // nothing more needs to be sent.
  for (int i = 0; i < 80 && !seen_.ending; ++i) serverSends(filler);
  ASSERT_TRUE(seen_.ending);
  EXPECT_EQ(seen_.ending->kind, Ending::Kind::badReply);
  EXPECT_NE(seen_.ending->text.find("too long"), std::string::npos) << seen_.ending->text;
  EXPECT_FALSE(seen_.opened);
}

TEST_F(ClientStreamTest, ARefusalKeepsOnlyTheStartOfItsBody) {
  serverSends("HTTP/1.1 503 Busy\r\n\r\n");
  // The head gives no Content-Length and the server does not close, so the ending has to come from
  // the body limit, within 20000 bytes.
  for (int i = 0; i < 20 && !seen_.ending; ++i) serverSends(std::string(1000, 'b'));
  ASSERT_TRUE(seen_.ending);
  EXPECT_EQ(seen_.ending->kind, Ending::Kind::refused);
  EXPECT_EQ(seen_.ending->status, 503);
  EXPECT_EQ(seen_.ending->reasonPhrase, "Busy");
  EXPECT_EQ(seen_.ending->body, std::string(refusalBodyLimit, 'b'));
}

TEST_F(ClientStreamTest, AServersCloseFrameIsAnsweredWithItsCode) {
  serverSends(accepted());
  ASSERT_TRUE(seen_.opened);
  serverSends(std::string("\x88\x02\x03\xe9", 4));  // 1001
  ASSERT_TRUE(seen_.ending);
  EXPECT_EQ(seen_.ending->kind, Ending::Kind::closeFrame);
  EXPECT_EQ(seen_.ending->closeCode, 1001);
  // This is the phase in which the frame arrived; when our own close went first, as in the next
  // test, it is closing.
  EXPECT_EQ(seen_.ending->phase, Phase::open);
  const std::string answer = received();
  ASSERT_EQ(answer.size(), 8u);  // header, mask key, the code masked
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x88);
  // 0x82 is the mask bit plus a length of 2. The mask key is bytes 2 to 5, so the code in bytes 6
  // and 7 is recovered with bytes 2 and 3: 0x03e9 is 1001.
  EXPECT_EQ(static_cast<unsigned char>(answer[1]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(answer[6] ^ answer[2]), 0x03);
  EXPECT_EQ(static_cast<unsigned char>(answer[7] ^ answer[3]), 0xe9);
}

TEST_F(ClientStreamTest, OurCloseEndsWithTheServersAnswer) {
  serverSends(accepted());
  stream_.sendText("bye");
  stream_.sendClose(1000);
  EXPECT_EQ(stream_.phase(), Phase::closing);
  // Each frame has a 2-byte header and a 4-byte mask key: 9 bytes for the text and 8 for the
  // close, 17 in all.
  EXPECT_EQ(received().size(), 2u + 4 + 3 + 2 + 4 + 2);
  // A message that comes after our close but before the server's is still delivered.
  serverSends(std::string("\x81\x04late\x88\x02\x03\xe8", 10));
  EXPECT_EQ(seen_.messages, std::vector<std::string>{"late"});
  ASSERT_TRUE(seen_.ending);
  EXPECT_EQ(seen_.ending->kind, Ending::Kind::closeFrame);
  EXPECT_EQ(seen_.ending->phase, Phase::closing);
  EXPECT_EQ(received(), "") << "nothing follows our close";
}

TEST_F(ClientStreamTest, OnePongWaitsAtATime) {
  serverSends(accepted());
  std::string pings;
  // Fifty pings of 3 bytes make 150, which fit the 1024-byte buffer given to advance().
  for (int i = 0; i < 50; ++i) pings += std::string("\x89\x01", 2) + static_cast<char>('a' + i % 26);
  // The socket takes everything at once here, so each read's pings are answered by one pong.
  serverSends(pings);
  const std::string answers = received();
  // A pong with one byte of payload is 2 + 4 + 1 = 7 bytes, so this asks for at least one pong and
  // the next line for fewer than fifty.
  EXPECT_GE(answers.size(), 7u);
  EXPECT_LT(answers.size(), 50u * 7) << "every ping was answered while the pong was queued";
}

}  // namespace
}  // namespace quorvel::wire

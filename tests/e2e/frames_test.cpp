// The WebSocket layer after the handshake, driven with hand-made frames:
// fragments, ping and pong, the close echo and the protocol-error names.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace quorvel::test {
namespace {

// Talks to a running server in hand-built WebSocket frames and checks each answer field by field.
// The fixture starts a server and puts one ordinary client, the peer, into room f; raw clients
// then join the same room as r, so what the server relays from them reaches the peer as "r: " plus
// the text. Replies to the sender are read with expectFrame, relayed messages with the two peer
// helpers. Both sides consume what they read, so the checks must follow the order in which the
// server sends.
constexpr milliseconds kQuiet{300};

class FramesTest : public ServerTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests use server_ and peer_
  // without checking them again.
  void SetUp() override {
    // 0 turns the limit per address off. The protocol-error test opens 24 raw clients in a row
    // beside the peer, and a slot not yet given back would turn a later handshake into a refusal.
    startServer({"--max-per-ip", "0"});
    ASSERT_TRUE(server_);
    auto peer = WsClient::connect(server_->port(), "/ws?room=f&alias=peer");
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }

  // A raw member of room f with the alias r.
  RawClient member() {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failed connect the caller gets an empty client and the failure is
    // already recorded.
    auto client = RawClient::connect(server_->port());
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return RawClient();
    auto reply = client->upgrade("/ws?room=f&alias=r");
    EXPECT_TRUE(reply) << reply.error().message();
    return std::move(*client);
  }

  void expectPeerGets(const std::string& payload) {
    // Takes the next event whatever it is, so an unexpected earlier message fails the comparison
    // instead of being skipped.
    WsEvent e = peer_->read(milliseconds(5000));
    ASSERT_EQ(e.kind, WsEvent::Kind::message) << e.error;
    EXPECT_EQ(e.data, payload);
  }

  void expectPeerGetsNothing() {
    // A timeout is the one passing result: a message fails, and so does the end of the peer's own
    // connection.
    WsEvent e = peer_->read(kQuiet);
    EXPECT_EQ(e.kind, WsEvent::Kind::timeout) << "relayed: " << e.data;
  }

  std::unique_ptr<WsClient> peer_;
};

// Holds what is common to the server's frames here: whole, no reserved bits and, as the protocol
// demands of a server, unmasked. The ASSERT leaves only this helper, so the calling test goes on
// after a failed read.
void expectFrame(RawClient& client, std::uint8_t opcode, const std::string& payload) {
  auto frame = client.readFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->rsv, 0);
  EXPECT_FALSE(frame->masked);
  EXPECT_EQ(frame->opcode, opcode);
  EXPECT_EQ(frame->payload, payload);
}

// After its close frame the server ends the connection.
void expectCloseAndEnd(RawClient& client, const std::string& closePayloadExpected) {
  expectFrame(client, kClose, closePayloadExpected);
  // An empty rest shows that the close frame was the last thing sent, with no second close and no
  // late answer behind it.
  auto rest = client.readUntilClosed();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");
}

TEST_F(FramesTest, PingIsAnsweredWithPongOfTheSamePayload) {
  RawClient client = member();
  // Covers no payload, a short one and 125 bytes, the most a control frame may carry; 126 is among
  // the protocol errors below.
  for (const std::string& payload : {std::string(), std::string("abc"), std::string(125, 'p')}) {
    ASSERT_TRUE(client.send(clientFrame(kPing, payload)));
    expectFrame(client, kPong, payload);
  }
  // A pong from the client is ignored, and the connection goes on.
  ASSERT_TRUE(client.send(clientFrame(kPong, "unasked")));
  EXPECT_TRUE(client.quietFor(kQuiet));
  ASSERT_TRUE(client.send(clientFrame(kText, "after")));
  expectPeerGets("r: after");
}

TEST_F(FramesTest, FragmentsAreJoinedAndPingsBetweenThemAnswered) {
  RawClient client = member();
  // FIN off, no reserved bits, masked: a correct client frame that leaves its message open. Frames
  // made without these bits are final.
  FrameBits more{false, 0, true};
  ASSERT_TRUE(client.send(clientFrame(kText, "hel", more)));
  ASSERT_TRUE(client.send(clientFrame(kPing, "p1")));
  expectFrame(client, kPong, "p1");
  // One write carries a ping between two continuations. The empty fragment adds no text, and
  // having no FIN it must not finish the message either.
  ASSERT_TRUE(client.send(clientFrame(kContinuation, "lo ", more) + clientFrame(kPing, "p2") +
                          clientFrame(kContinuation, "", more)));
  expectFrame(client, kPong, "p2");
  expectPeerGetsNothing();
  // FIN arrives here, so "hel", "lo ", "" and "world" go out as one message.
  ASSERT_TRUE(client.send(clientFrame(kContinuation, "world")));
  expectPeerGets("r: hello world");
  // Binary messages are joined and relayed with the same prefix. Text left over from the message
  // before would show up in front of "binary".
  ASSERT_TRUE(client.send(clientFrame(kBinary, "bin", more) + clientFrame(kContinuation, "ary")));
  expectPeerGets("r: binary");
}

TEST_F(FramesTest, CloseIsEchoedWithItsCodeAndNoReason) {
  // 3000 and 4999 are the ends of the upper accepted range; their outer neighbours 2999 and 5000
  // are refused in BadCloseFramesAreProtocolErrors.
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1010, 1011, 1012, 1013, 3000, 4000, 4999}) {
    SCOPED_TRACE(code);
    RawClient client = member();
    ASSERT_TRUE(client.send(clientFrame(kClose, closePayload(code, "bye now"))));
    expectCloseAndEnd(client, closePayload(code));
  }
  // Neither payload has room for the two-byte code. Both are answered with an empty close; the
  // single byte is not treated as a protocol error.
  for (const std::string& payload : {std::string(), std::string("x")}) {
    SCOPED_TRACE("close payload of " + std::to_string(payload.size()) + " bytes");
    RawClient client = member();
    ASSERT_TRUE(client.send(clientFrame(kClose, payload)));
    expectCloseAndEnd(client, "");
  }
  // The closed members left the room: a message reaches only the peer's side.
  RawClient client = member();
  ASSERT_TRUE(peer_->sendText("anyone?"));
  expectFrame(client, kText, "peer: anyone?");
}

// Bytes that follow the close frame may still wait in the socket when the server is done: it
// must wait for the client's end rather than close on them, which would reset the
// connection and could destroy the echo before the client reads it.
TEST_F(FramesTest, BytesAfterTheCloseFrameDoNotCostTheEcho) {
  RawClient client = member();
  // A single write puts the text frame directly behind the close, so its bytes can reach the
  // socket before the server has finished with the connection.
  ASSERT_TRUE(client.send(clientFrame(kClose, closePayload(1000)) + clientFrame(kText, std::string(1000, 'x'))));
  std::this_thread::sleep_for(milliseconds(300));  // the server has long answered and ended
  expectFrame(client, kClose, closePayload(1000));
  // An orderly end (FIN), not a reset: a reset would have raced the echo on a real network.
  pollfd p{client.fd(), POLLIN, 0};
  // End of stream counts as readable, so poll returns 1 for it; 0 would mean that five seconds
  // passed without an end.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  // recv leaves errno alone when it returns 0, so clearing it keeps an older error out of the
  // failure text.
  errno = 0;
  EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0) << std::strerror(errno);
  // The text frame came after the close, so it must not be relayed to the room.
  expectPeerGetsNothing();
}

TEST_F(FramesTest, BadCloseFramesAreProtocolErrors) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  std::vector<Case> cases;
  // Two bytes holding 0 are a bad code, while an empty payload is a valid close. 65535 is the
  // largest value the field can hold.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1014, 1015, 2999, 5000, 65535}) {
    cases.push_back({closePayload(code), "bad close code " + std::to_string(code)});
  }
  // The code 1000 is valid in both cases, so the reason text alone causes the error. 0xff can't
  // occur in UTF-8 at all; 0xc3 in the next case opens a two-byte sequence that the payload cuts
  // short.
  cases.push_back({closePayload(1000, "\xff\xfe"), "invalid utf8 payload in close frame"});
  cases.push_back({closePayload(1000, "caf\xc3"), "invalid utf8 payload in close frame"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    RawClient client = member();
    ASSERT_TRUE(client.send(clientFrame(kClose, c.payload)));
    expectCloseAndEnd(client, closePayload(1002, c.reason));
  }
}

TEST_F(FramesTest, ProtocolErrorsNameEveryFaultOfTheFrame) {
  struct Case {
    std::string name;
    std::string prelude;  // well-formed frames sent first
    std::string bad;
    std::string reason;
  };
  FrameBits more{false, 0, true};
  // rsv is a three-bit number with RSV1 on top: 4 is RSV1, 2 is RSV2, 1 is RSV3, and 7 sets all
  // three.
  auto bits = [](bool fin, std::uint8_t rsv, bool masked) { return FrameBits{fin, rsv, masked}; };
  // A reason joins all faults of the frame with ", " in a fixed order: reserved bits first, then
  // opcode, length and FIN faults, the mask last. "data before FIN" and "continuation after FIN"
  // depend on whether an earlier frame left a message open, which is what the prelude sets up.
  const std::vector<Case> cases = {
      {"unmasked", "", clientFrame(kText, "hi", bits(true, 0, false)), "bad MASK"},
      {"unmasked ping", "", clientFrame(kPing, "hi", bits(true, 0, false)), "bad MASK"},
      {"RSV1", "", clientFrame(kText, "hi", bits(true, 4, true)), "RSV1 set"},
      {"RSV2", "", clientFrame(kText, "hi", bits(true, 2, true)), "RSV2 set"},
      {"RSV3", "", clientFrame(kBinary, "hi", bits(true, 1, true)), "RSV3 set"},
      {"all RSV", "", clientFrame(kText, "hi", bits(true, 7, true)), "RSV1 set, RSV2 set, RSV3 set"},
      {"opcode 3", "", clientFrame(3, "hi"), "bad opcode 3"},
      {"opcode 7", "", clientFrame(7, ""), "bad opcode 7"},
      {"opcode 11", "", clientFrame(11, "hi"), "bad opcode 11"},
      {"opcode 15", "", clientFrame(15, "hi"), "bad opcode 15"},
      {"long ping", "", clientFrame(kPing, std::string(126, 'p')), "len > 125 for control"},
      {"long close", "", clientFrame(kClose, closePayload(1000, std::string(200, 'c'))), "len > 125 for control"},
      {"ping without FIN", "", clientFrame(kPing, "p", more), "FIN not set on control"},
      {"pong without FIN", "", clientFrame(kPong, "p", more), "FIN not set on control"},
      {"data before FIN", clientFrame(kText, "a", more), clientFrame(kText, "b"), "data before FIN"},
      {"binary before FIN", clientFrame(kBinary, "a", more), clientFrame(kBinary, "b", more), "data before FIN"},
      {"lone continuation", "", clientFrame(kContinuation, "x"), "continuation after FIN"},
      {"continuation after a message", clientFrame(kText, "whole"), clientFrame(kContinuation, "x"),
       "continuation after FIN"},
      {"RSV1 unmasked", "", clientFrame(kText, "hi", bits(true, 4, false)), "RSV1 set, bad MASK"},
      {"RSV2 and bad opcode", "", clientFrame(4, "hi", bits(true, 2, true)), "RSV2 set, bad opcode 4"},
      {"long ping without FIN", "", clientFrame(kPing, std::string(126, 'p'), more),
       "len > 125 for control, FIN not set on control"},
      {"everything for control", "", clientFrame(kPing, std::string(200, 'p'), bits(false, 7, false)),
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"data before FIN with RSV3", clientFrame(kText, "a", more), clientFrame(kText, "b", bits(true, 1, true)),
       "RSV3 set, data before FIN"},
      {"unmasked continuation", "", clientFrame(kContinuation, "x", bits(true, 0, false)),
       "continuation after FIN, bad MASK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A protocol error ends the connection, so each case needs a client of its own.
    RawClient client = member();
    ASSERT_TRUE(client.send(c.prelude + c.bad));
    expectCloseAndEnd(client, closePayload(1002, c.reason));
  }
  // Nothing of it reached the room: the only relayed message is the whole one.
  expectPeerGets("r: whole");
  // The peer wasn't read during the loop. A message wrongly relayed by an earlier case would have
  // come out of the read above in place of "whole"; one from a later case would come out here.
  expectPeerGetsNothing();
}

}  // namespace
}  // namespace quorvel::test

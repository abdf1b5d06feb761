/*
 * Checks the WebSocket frame codec from both ends: the reader that turns a byte stream into
 * events, and the functions that write frames. Small builders assemble masked client frames byte
 * by byte, without the codec's writer, so the reader is not judged by its own counterpart.
 * feedAll() drives a reader with a stream, whole or in pieces, and gathers its events. A reader
 * carries state from one feed to the next, so the table tests make a new one for each run.
 * Expected close replies come from closeFrame(), whose own bytes the FrameWriter tests pin down.
 */
#include "ws/frame_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::ws {
namespace {

using Kind = MessageReader::Event::Kind;

// Combined with an opcode by OR: fin | text is 0x81, a whole message in one frame, while text
// alone is 0x01 and opens a message that continuation frames must finish.
constexpr unsigned char fin = 0x80;
constexpr unsigned char text = 0x01;
constexpr unsigned char binary = 0x02;
constexpr unsigned char continuation = 0x00;
constexpr unsigned char close = 0x08;
constexpr unsigned char ping = 0x09;
constexpr unsigned char pong = 0x0a;

// Four different bytes, none of them zero, so a payload left masked or unmasked at the wrong key
// phase can't come out right by chance.
constexpr std::array<unsigned char, 4> defaultKey{0x37, 0xfa, 0x21, 0x3d};

// A client frame header: first byte as given, masked, with the declared length encoded
// in the shortest form and the mask key.
std::string clientHeader(unsigned char first, std::uint64_t length,
                         std::array<unsigned char, 4> key = defaultKey) {
  std::string h(1, static_cast<char>(first));
  // Up to 125 the length sits in the second byte itself, beside the mask bit 0x80. Such a header
  // has 6 bytes with the key, the 16-bit form 8 and the 64-bit form 14; the offsets used in the
  // tests rest on these sizes.
  if (length <= 125) {
    h += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    // 126 announces two length bytes, high byte first: a length of 300 gives 0xfe, 0x01, 0x2c.
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    // 127 announces eight length bytes, again high byte first. The length is only declared, so a
    // test can claim 2^63 bytes without having them.
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  for (unsigned char k : key) h += static_cast<char>(k);
  return h;
}

std::string clientFrame(unsigned char first, std::string_view payload,
                        std::array<unsigned char, 4> key = defaultKey) {
  std::string f = clientHeader(first, payload.size(), key);
  // The key index starts at zero with each frame's payload, even for a continuation frame.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
  return f;
}

// Builds the body of a close frame: the code in two bytes, high byte first (1000 is 0x03 0xe8),
// then the reason. Neither is checked, so that forbidden codes and broken UTF-8 can be sent too.
std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p += reason;
  return p;
}

// Keeps zero bytes, at which a string built from a plain literal would end.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned b : list) s += static_cast<char>(b);
  return s;
}

// Feeds `stream` in pieces of `chunk` bytes (0: all at once), collecting every
// non-NeedMore event; stops at the first Fail. `left` receives the unconsumed bytes.
std::vector<MessageReader::Event> feedAll(MessageReader& reader, std::string stream,
                                          std::size_t chunk = 0, std::size_t* left = nullptr) {
  // `stream` is the function's own copy: feed() takes a writable span, and the tests feed the same
  // string again with other chunk sizes.
  std::vector<MessageReader::Event> events;
  std::size_t pos = 0;
  const std::size_t step = chunk == 0 ? stream.size() : chunk;
  while (pos < stream.size()) {
    std::size_t end = std::min(stream.size(), pos + step);
    // A piece may hold several frames, and feed() returns after each event, so the rest of the
    // piece is offered again until it is used up.
    while (pos < end) {
      std::size_t consumed = 0;
      auto event = reader.feed(std::span<char>(stream.data() + pos, end - pos), consumed);
      // If more were reported than was offered, `end - pos` would wrap around on the next turn.
      EXPECT_LE(consumed, end - pos);
      pos += consumed;
      if (event.kind == Kind::NeedMore) {
        // A caller may throw its buffer away after NeedMore, so no byte may be left over in it.
        // The break also keeps a reader that did leave some from looping here forever.
        EXPECT_EQ(pos, end) << "NeedMore must use all of the data";
        break;
      }
      // Read before the event is moved into the list.
      const bool failed = event.kind == Kind::Fail;
      events.push_back(std::move(event));
      if (failed) {
        // Counted to the end of the whole stream, not of the current piece.
        if (left) *left = stream.size() - pos;
        return events;
      }
    }
  }
  if (left) *left = 0;
  return events;
}

// Every byte value, so that unmasking is checked at every key phase and in the wide path.
std::string allBytes(std::size_t n) {
  std::string s(n, '\0');
  // Since 7 is odd, each block of 256 bytes holds every value once. The i / 256 term shifts the
  // next block by one: byte 0 is 0 and byte 256 is 1, so a payload displaced by a whole block is
  // noticed.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

// ---- protocol errors -------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::string prefix;  // frames accepted before the faulty header
  std::string header;  // the first two bytes of the faulty frame
  // Expected word for word as the reason in the close reply, and somewhere within the event's own
  // reason.
  std::string_view faults;
};

// A header with several faults must name them all, in a fixed order. In 0xf3 0x7f the first byte
// holds FIN, three RSV bits and opcode 3, and the second has no mask bit and length 127. The
// length is not reported there, because opcode 3 is not a control frame; in 0x49 0x7e, a ping, a
// length of 126 is.
TEST(MessageReader, ProtocolErrorsNameEveryFaultInOrder) {
  const std::string openMessage = clientFrame(text, "part");  // text without FIN
  const FaultCase cases[] = {
      {"rsv1", "", bytes({0xc1, 0x80}), "RSV1 set"},
      {"rsv2", "", bytes({0xa1, 0x80}), "RSV2 set"},
      {"rsv3", "", bytes({0x91, 0x80}), "RSV3 set"},
      {"all rsv", "", bytes({0xf2, 0x80}), "RSV1 set, RSV2 set, RSV3 set"},
      {"ping len 126", "", bytes({0x89, 0xfe}), "len > 125 for control"},
      {"pong len 127", "", bytes({0x8a, 0xff}), "len > 125 for control"},
      {"close without fin", "", bytes({0x08, 0x80}), "FIN not set on control"},
      {"control both", "", bytes({0x09, 0xfe}), "len > 125 for control, FIN not set on control"},
      {"data before fin", openMessage, bytes({0x81, 0x80}), "data before FIN"},
      {"binary before fin", openMessage, bytes({0x02, 0x80}), "data before FIN"},
      {"continuation after fin", "", bytes({0x80, 0x80}), "continuation after FIN"},
      {"continuation after a whole message", clientFrame(fin | text, "x"), bytes({0x00, 0x80}),
       "continuation after FIN"},
      {"opcode 3", "", bytes({0x83, 0x80}), "bad opcode 3"},
      {"opcode 7", "", bytes({0x87, 0x80}), "bad opcode 7"},
      {"opcode 11", "", bytes({0x8b, 0x80}), "bad opcode 11"},
      {"opcode 15", "", bytes({0x8f, 0x80}), "bad opcode 15"},
      {"unmasked text", "", bytes({0x81, 0x05}), "bad MASK"},
      {"unmasked close", "", bytes({0x88, 0x00}), "bad MASK"},
      {"rsv, opcode, mask", "", bytes({0xf3, 0x7f}), "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {"rsv1, control, mask", "", bytes({0x49, 0x7e}),
       "RSV1 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"rsv2, data before fin, mask", openMessage, bytes({0xa1, 0x00}),
       "RSV2 set, data before FIN, bad MASK"},
      {"rsv3, continuation, mask", "", bytes({0x90, 0x00}),
       "RSV3 set, continuation after FIN, bad MASK"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict must be the same when the two header bytes come in one feed and in two.
    for (std::size_t chunk : {0, 1}) {
      MessageReader reader(1 << 20);
      // Nothing after the two bytes: the faults are judged without waiting for more.
      std::size_t left = 99;
      auto events = feedAll(reader, c.prefix + c.header, chunk, &left);
      ASSERT_FALSE(events.empty());
      // The last event is the one judged, since a prefix holding a whole message yields a Message
      // event before the failure.
      const auto& last = events.back();
      ASSERT_EQ(last.kind, Kind::Fail);
      EXPECT_EQ(last.reply, closeFrame(1002, c.faults));
      EXPECT_NE(last.reason.find(c.faults), std::string::npos) << last.reason;
      // Both header bytes count as consumed, although the frame is refused.
      EXPECT_EQ(left, 0u);
    }
  }
}

// The reply is spelled out in bytes here, independent of closeFrame(): FIN with opcode 8, then
// length 10 for two code bytes and the eight of "bad MASK", then 1002 as 0x03ea. It carries no
// mask, being a server's frame.
TEST(MessageReader, ProtocolErrorReplyBytes) {
  MessageReader reader(100);
  auto events = feedAll(reader, bytes({0x81, 0x03, 'a', 'b', 'c'}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reply, bytes({0x88, 10, 0x03, 0xea}) + "bad MASK");
}

TEST(MessageReader, FailedReaderStaysFailed) {
  MessageReader reader(100);
  std::string stream = bytes({0x83, 0x80});
  std::size_t consumed = 0;
  auto event = reader.feed(std::span<char>(stream.data(), stream.size()), consumed);
  ASSERT_EQ(event.kind, Kind::Fail);
  EXPECT_EQ(consumed, 2u);
  // Even a faultless frame is refused now. The empty reply keeps a caller from sending a second
  // close frame, and `consumed` must be set back from 2 to 0.
  std::string more = clientFrame(fin | text, "hi");
  event = reader.feed(std::span<char>(more.data(), more.size()), consumed);
  EXPECT_EQ(event.kind, Kind::Fail);
  EXPECT_TRUE(event.reply.empty());
  EXPECT_EQ(consumed, 0u);
}

// ---- messages --------------------------------------------------------------------------

TEST(MessageReader, FragmentsJoinedWithControlFramesBetween) {
  // The fragments use different keys, and "Hel" ends in the middle of a key, so a reader that kept
  // the earlier key or its phase would garble what follows. The empty continuation frame adds
  // nothing and must not end the message.
  const std::string stream = clientFrame(text, "Hel") + clientFrame(fin | ping, "p1") +
                             clientFrame(continuation, "lo ", {1, 2, 3, 4}) +
                             clientFrame(fin | pong, "") + clientFrame(continuation, "") +
                             clientFrame(fin | continuation, "world", {0xff, 0, 0xff, 0}) +
                             clientFrame(fin | binary, "next");
  for (std::size_t chunk : {0, 1, 2, 3, 5, 7, 13}) {
    SCOPED_TRACE(chunk);
    MessageReader reader(1 << 20, 6);
    auto events = feedAll(reader, stream, chunk);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Kind::Ping);
    EXPECT_EQ(events[0].payload, "p1");
    EXPECT_EQ(events[1].kind, Kind::Pong);
    EXPECT_EQ(events[1].payload, "");
    EXPECT_EQ(events[2].kind, Kind::Message);
    // The 6 bytes of headroom stand once before the joined message, not before each fragment. The
    // control payloads above have none.
    ASSERT_EQ(events[2].payload.size(), 6u + 11u);
    EXPECT_EQ(events[2].payload.substr(6), "Hello world");
    EXPECT_EQ(events[3].kind, Kind::Message);
    EXPECT_EQ(events[3].payload.substr(6), "next");
    EXPECT_TRUE(reader.idle());
  }
}

TEST(MessageReader, UnmasksEveryLengthAndPhase) {
  // Lengths around the 8-byte stride and the header size boundaries, fed whole and in
  // pieces that split the payload at every key phase.
  for (std::size_t length : {0, 1, 3, 7, 8, 9, 15, 16, 17, 125, 126, 127, 1000, 65535, 65536, 70001}) {
    const std::string payload = allBytes(length);
    const std::string stream = clientFrame(fin | binary, payload, {0x12, 0x34, 0x56, 0x78});
    // Steps of 5 and 4099 are not multiples of the four-byte key, so the cuts wander through its
    // phases. At length 1000, with a header of 8 bytes, pieces of 5 end after 2, 7, 12 and 17
    // payload bytes: phases 2, 3, 0 and 1.
    for (std::size_t chunk : {0, 1, 5, 4099}) {
      // Spares the tens of thousands of feeds that the long payloads would need byte by byte.
      if (chunk == 1 && length > 1000) continue;
      SCOPED_TRACE(testing::Message() << "length " << length << " chunk " << chunk);
      MessageReader reader(1 << 20);
      auto events = feedAll(reader, stream, chunk);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, Kind::Message);
      EXPECT_EQ(events[0].payload, payload);
    }
  }
}

TEST(MessageReader, StopsAfterEachEvent) {
  std::string stream = clientFrame(fin | text, "a") + clientFrame(fin | ping, "b") + clientFrame(fin | text, "c");
  MessageReader reader(10);
  std::size_t consumed = 0;
  auto event = reader.feed(std::span<char>(stream.data(), stream.size()), consumed);
  EXPECT_EQ(event.kind, Kind::Message);
  EXPECT_EQ(event.payload, "a");
  // Two header bytes, four of key and one of payload. The ping and the second text stay with the
  // caller, who must feed them again.
  EXPECT_EQ(consumed, 7u);
}

TEST(MessageReader, Idle) {
  MessageReader reader(100);
  EXPECT_TRUE(reader.idle());
  // The frames take 8, 6 and 7 bytes. The feeds below therefore end at offset 1 (inside the
  // header), 7 (one payload byte short), 8 (end of the fragment), 14 (end of the ping) and 21.
  std::string stream = clientFrame(text, "ab") + clientFrame(fin | ping, "") + clientFrame(fin | continuation, "c");
  std::size_t consumed = 0;
  // Partial header.
  auto event = reader.feed(std::span<char>(stream.data(), 1), consumed);
  EXPECT_EQ(event.kind, Kind::NeedMore);
  EXPECT_FALSE(reader.idle());
  // Partial payload.
  event = reader.feed(std::span<char>(stream.data() + 1, 6), consumed);
  EXPECT_FALSE(reader.idle());
  // First fragment done, message unfinished.
  event = reader.feed(std::span<char>(stream.data() + 7, 1), consumed);
  EXPECT_EQ(event.kind, Kind::NeedMore);
  EXPECT_FALSE(reader.idle());
  event = reader.feed(std::span<char>(stream.data() + 8, 6), consumed);
  EXPECT_EQ(event.kind, Kind::Ping);
  // The ping is complete, but the message around it is still open.
  EXPECT_FALSE(reader.idle());
  event = reader.feed(std::span<char>(stream.data() + 14, stream.size() - 14), consumed);
  EXPECT_EQ(event.kind, Kind::Message);
  EXPECT_EQ(event.payload, "abc");
  EXPECT_TRUE(reader.idle());
}

TEST(MessageReader, EmptyMessageCarriesOnlyHeadroom) {
  // With a limit of 0 an empty message still passes: headroom is not counted against the limit.
  MessageReader reader(0, 10);
  auto events = feedAll(reader, clientFrame(fin | text, ""));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Message);
  EXPECT_EQ(events[0].payload.size(), 10u);
}

// ---- read limit ------------------------------------------------------------------------

const std::string tooBig = bytes({0x88, 0x02, 0x03, 0xf1});

TEST(MessageReader, ReadLimit) {
  struct Case {
    const char* name;
    std::string stream;
    bool accepted;
  };
  const std::uint64_t limit = 20;
  // The cases built from clientHeader() alone have no payload, so they must be refused on the
  // declared length. In the wrapping one, 10 bytes are held and 2^64 - 6 more declared: a 64-bit
  // sum would come to 4, well under 20, so a plain addition would let it through.
  const Case cases[] = {
      {"exact limit in one frame", clientFrame(fin | text, allBytes(20)), true},
      {"one over in one frame", clientFrame(fin | text, allBytes(21)), false},
      {"exact limit in fragments",
       clientFrame(text, allBytes(8)) + clientFrame(continuation, allBytes(8)) +
           clientFrame(fin | continuation, allBytes(4)),
       true},
      {"one over in fragments",
       clientFrame(binary, allBytes(8)) + clientFrame(continuation, allBytes(8)) +
           clientFrame(fin | continuation, allBytes(5)),
       false},
      {"control frames do not count",
       clientFrame(text, allBytes(20)) + clientFrame(fin | ping, allBytes(100)) +
           clientFrame(fin | continuation, ""),
       true},
      {"16-bit length over", clientHeader(fin | text, 300), false},
      {"64-bit length over", clientHeader(fin | text, 1ull << 40), false},
      {"64-bit length with the top bit", clientHeader(fin | text, 1ull << 63), false},
      {"64-bit length all ones", clientHeader(fin | text, ~0ull), false},
      {"wrapping sum", clientFrame(text, allBytes(10)) + clientHeader(fin | continuation, ~0ull - 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {0, 1}) {
      MessageReader reader(limit);
      auto events = feedAll(reader, c.stream, chunk);
      ASSERT_FALSE(events.empty());
      // The case with a ping gives two events, and the message is the last.
      const auto& last = events.back();
      if (c.accepted) {
        EXPECT_EQ(last.kind, Kind::Message);
      } else {
        ASSERT_EQ(last.kind, Kind::Fail);
        EXPECT_EQ(last.reply, tooBig);
      }
    }
  }
}

TEST(MessageReader, ReadLimitJudgedWhenTheHeaderIsComplete) {
  MessageReader reader(20);
  std::string header = clientHeader(fin | text, 21);
  std::size_t consumed = 0;
  // Without the last mask byte the header is not complete yet.
  auto event = reader.feed(std::span<char>(header.data(), header.size() - 1), consumed);
  EXPECT_EQ(event.kind, Kind::NeedMore);
  event = reader.feed(std::span<char>(header.data() + header.size() - 1, 1), consumed);
  ASSERT_EQ(event.kind, Kind::Fail);
  EXPECT_EQ(event.reply, tooBig);
}

TEST(MessageReader, LimitCountsEachMessageAfresh) {
  MessageReader reader(10);
  // If the count went on from the first message, the second would reach 20 against a limit of 10.
  auto events = feedAll(reader, clientFrame(fin | text, allBytes(10)) + clientFrame(text, allBytes(5)) +
                                    clientFrame(fin | continuation, allBytes(5)));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, Kind::Message);
  EXPECT_EQ(events[1].payload, allBytes(5) + allBytes(5));
}

TEST(MessageReader, ServerLimitOneMebibyte) {
  const std::uint64_t limit = 1048576;
  {
    MessageReader reader(limit);
    const std::string payload = allBytes(limit);
    auto events = feedAll(reader, clientFrame(fin | binary, payload), 65536);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Message);
    // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of a mebibyte each.
    EXPECT_TRUE(events[0].payload == payload);
  }
  {
    MessageReader reader(limit);
    auto events = feedAll(reader, clientHeader(fin | binary, limit + 1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reply, tooBig);
  }
}

// ---- close frames ----------------------------------------------------------------------

TEST(MessageReader, CloseHandling) {
  struct Case {
    const char* name;
    std::string payload;
    std::string reply;
  };
  // One reply for every kind of broken UTF-8 in the reason.
  const std::string badUtf8 = closeFrame(1002, "invalid utf8 payload in close frame");
  // A good code is sent back without the peer's reason, and a payload too short for a code gets an
  // empty close. Codes on both sides of the limits are tried: 999 and 1000, 2999 and 3000, 4999
  // and 5000. The code is judged before the reason, so 1005 with a bad reason is answered for the
  // code.
  const Case cases[] = {
      {"no payload", "", emptyCloseFrame()},
      {"one byte", "\x03", emptyCloseFrame()},
      {"1000 with reason", closePayload(1000, "bye now"), closeFrame(1000)},
      {"1001", closePayload(1001), closeFrame(1001)},
      {"1002", closePayload(1002), closeFrame(1002)},
      {"1003", closePayload(1003), closeFrame(1003)},
      {"1007", closePayload(1007), closeFrame(1007)},
      {"1011", closePayload(1011), closeFrame(1011)},
      {"1013", closePayload(1013), closeFrame(1013)},
      {"3000", closePayload(3000), closeFrame(3000)},
      {"4999 with UTF-8 reason", closePayload(4999, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), closeFrame(4999)},
      {"0", closePayload(0), closeFrame(1002, "bad close code 0")},
      {"999", closePayload(999), closeFrame(1002, "bad close code 999")},
      {"1004", closePayload(1004), closeFrame(1002, "bad close code 1004")},
      {"1005", closePayload(1005), closeFrame(1002, "bad close code 1005")},
      {"1006", closePayload(1006), closeFrame(1002, "bad close code 1006")},
      {"1014", closePayload(1014), closeFrame(1002, "bad close code 1014")},
      {"1015", closePayload(1015), closeFrame(1002, "bad close code 1015")},
      {"2999", closePayload(2999), closeFrame(1002, "bad close code 2999")},
      {"5000", closePayload(5000), closeFrame(1002, "bad close code 5000")},
      {"65535", closePayload(65535), closeFrame(1002, "bad close code 65535")},
      {"bad code before bad reason", closePayload(1005, "\xff"), closeFrame(1002, "bad close code 1005")},
      {"invalid byte", closePayload(1000, "ok\xff"), badUtf8},
      {"truncated sequence", closePayload(1000, "\xe2\x82"), badUtf8},
      {"overlong", closePayload(1000, "\xc0\xaf"), badUtf8},
      {"surrogate", closePayload(1000, "\xed\xa0\x80"), badUtf8},
      {"above U+10FFFF", closePayload(1000, "\xf4\x90\x80\x80"), badUtf8},
      {"stray continuation byte", closePayload(1000, "\x80"), badUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {0, 1}) {
      // Also between the fragments of a message.
      for (const std::string& before : {std::string(), clientFrame(text, "abc")}) {
        MessageReader r(100);
        auto events = feedAll(r, before + clientFrame(fin | close, c.payload), chunk);
        // The unfinished "abc" is never delivered: the close is the only event.
        ASSERT_EQ(events.size(), 1u);
        // An orderly close is reported as Fail too; what tells it from an error here is the reply.
        EXPECT_EQ(events[0].kind, Kind::Fail);
        EXPECT_EQ(events[0].reply, c.reply);
        EXPECT_FALSE(events[0].reason.empty());
      }
    }
  }
}

// ---- server frames ---------------------------------------------------------------------

TEST(FrameWriter, HeaderSizes) {
  struct Case {
    std::uint64_t size;
    std::string header;  // after the first byte
  };
  // The sizes lie on both sides of each change of header form. 1048585 is 0x100009, and the last
  // size has eight different bytes, so a wrong byte order shows.
  const Case cases[] = {
      {0, bytes({0})},
      {125, bytes({125})},
      {126, bytes({126, 0, 126})},
      {65535, bytes({126, 0xff, 0xff})},
      {65536, bytes({127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {1048576 + 9, bytes({127, 0, 0, 0, 0, 0, 0x10, 0, 9})},
      {0x0102030405060708ull, bytes({127, 1, 2, 3, 4, 5, 6, 7, 8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[maxFrameHeader + 1];
    // A guard byte just past the largest header, to catch a write beyond it.
    out[maxFrameHeader] = 'X';
    const std::size_t n = writeFrameHeader(out, Opcode::Text, c.size);
    // The two must agree, because callers size their buffer with frameHeaderSize() before writing,
    // as the round-trip test below does.
    EXPECT_EQ(n, frameHeaderSize(c.size));
    EXPECT_EQ(n, 1 + c.header.size());
    EXPECT_EQ(std::string(out, n), "\x81" + c.header);
    EXPECT_EQ(out[maxFrameHeader], 'X');
  }
  char out[maxFrameHeader];
  EXPECT_EQ(writeFrameHeader(out, Opcode::Close, 2), 2u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x88);
  writeFrameHeader(out, Opcode::Pong, 0);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x8a);
  writeFrameHeader(out, Opcode::Binary, 0);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82);
}

TEST(FrameWriter, Frames) {
  // The literal is split because "abc" are hex digits and would otherwise be read as part of the
  // \x03 escape.
  EXPECT_EQ(pongFrame("abc"), "\x8a\x03" "abc");
  // The length is given because the frame ends in a zero byte.
  EXPECT_EQ(pongFrame(""), std::string("\x8a\x00", 2));
  EXPECT_EQ(emptyCloseFrame(), std::string("\x88\x00", 2));
  EXPECT_EQ(closeFrame(1000), bytes({0x88, 2, 0x03, 0xe8}));
  EXPECT_EQ(closeFrame(1009), bytes({0x88, 2, 0x03, 0xf1}));
  EXPECT_EQ(closeFrame(1002, "bad MASK"), bytes({0x88, 10, 0x03, 0xea}) + "bad MASK");
}

TEST(FrameWriter, ClosePayloadCutTo125Bytes) {
  for (std::size_t reasonSize : {122, 123, 124, 200}) {
    SCOPED_TRACE(reasonSize);
    const std::string reason(reasonSize, 'r');
    const std::string frame = closeFrame(1002, reason);
    // The code takes 2 of the 125 bytes, leaving 123 for the reason: 122 and 123 fit whole, 124
    // loses one byte and 200 loses 77.
    const std::size_t payload = std::min<std::size_t>(2 + reasonSize, 125);
    ASSERT_EQ(frame.size(), 2 + payload);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), payload);
    // The reason starts after two header bytes and two of code, and is cut at its end.
    EXPECT_EQ(frame.substr(4), reason.substr(0, payload - 2));
  }
}

}  // namespace
}  // namespace quorvel::ws

namespace quorvel::ws {
namespace {

// A client's masked frame, read back by a server's reader, gives the payload; the same
// bytes unmasked by a client's reader are refused, and a server's frame is read by it.
TEST(MaskedFrameTest, RoundTripsThroughBothReaders) {
  const MaskKey key = {0x12, 0x34, 0x56, 0x78};
  // The sizes cover all three header forms, with 125 and 126 on either side of the first change.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{125}, std::size_t{126}, std::size_t{70000}}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string frame = maskedFrame(Opcode::Text, payload, key);
    ASSERT_EQ(frame.size(), frameHeaderSize(size) + maskKeySize + size);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80) << size;

    MessageReader server(1 << 20);
    std::size_t consumed = 0;
    MessageReader::Event event = server.feed(std::span<char>(frame), consumed);
    ASSERT_EQ(event.kind, MessageReader::Event::Kind::Message) << size;
    EXPECT_EQ(event.payload, payload);

    // Built afresh, since the server's reader had a writable span over the first frame and its
    // bytes may no longer be masked.
    std::string masked = maskedFrame(Opcode::Text, payload, key);
    // FrameSender::server makes the reader expect unmasked frames, so the mask bit itself is now
    // the fault.
    MessageReader client(1 << 20, 0, FrameSender::server);
    event = client.feed(std::span<char>(masked), consumed);
    EXPECT_EQ(event.kind, MessageReader::Event::Kind::Fail);
    EXPECT_NE(event.reason.find("bad MASK"), std::string::npos);

    // Sized exactly for the header, which is written in place before the payload is appended.
    std::string plain(frameHeaderSize(payload.size()), '\0');
    writeFrameHeader(plain.data(), Opcode::Text, payload.size());
    plain += payload;
    MessageReader reader(1 << 20, 0, FrameSender::server);
    event = reader.feed(std::span<char>(plain), consumed);
    ASSERT_EQ(event.kind, MessageReader::Event::Kind::Message) << size;
    EXPECT_EQ(event.payload, payload);
    EXPECT_EQ(consumed, plain.size());
  }
}

TEST(MaskedFrameTest, CloseCarriesItsCode) {
  std::string close = maskedCloseFrame(1000, {1, 2, 3, 4});
  MessageReader server(1 << 20);
  std::size_t consumed = 0;
  MessageReader::Event event = server.feed(std::span<char>(close), consumed);
  // A close ends the reading in either direction, so it arrives as Fail, with closeEcho set and
  // the peer's code in closeCode.
  ASSERT_EQ(event.kind, MessageReader::Event::Kind::Fail);
  EXPECT_TRUE(event.closeEcho);
  EXPECT_EQ(event.closeCode, 1000);

  // A code other than the one above, so a value left in the reused `event` would be noticed.
  std::string fromServer = closeFrame(1001);
  MessageReader client(1 << 20, 0, FrameSender::server);
  event = client.feed(std::span<char>(fromServer), consumed);
  ASSERT_EQ(event.kind, MessageReader::Event::Kind::Fail);
  EXPECT_TRUE(event.closeEcho);
  EXPECT_EQ(event.closeCode, 1001);
}

}  // namespace
}  // namespace quorvel::ws

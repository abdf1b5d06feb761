/*
 * Checks that a server's byte stream gives the same events however it is cut into reads, and that
 * a malformed or oversized frame stops the reading. Frames are built with a chosen first byte and
 * fed to a reader, whose callbacks are written down as lines of text. The tests then compare those
 * lines, in order, with what the bytes should mean.
 */
#include "wire/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/frame_codec.h"

namespace quorvel::wire {
namespace {

// A server frame (unmasked) with any first byte, for faults too.
std::string frame(unsigned char first, std::string_view payload) {
  std::string out(ws::frameHeaderSize(payload.size()), '\0');
  // The codec picks the right length form for a valid text frame; only the first byte is then
  // replaced. That lets the end mark, reserved bits and opcode be wrong while the length stays
  // correct: 0x01 is text that continues, 0x80 its last part.
  ws::writeFrameHeader(out.data(), ws::Opcode::Text, payload.size());
  out[0] = static_cast<char>(first);
  out += payload;
  return out;
}

struct Recorder final : FrameSink {
  std::vector<std::string> seen;
  bool onMessage(std::string_view payload) override {
    seen.push_back("message " + std::string(payload));
    return true;
  }
  bool onPing(std::string_view payload) override {
    seen.push_back("ping " + std::string(payload));
    return true;
  }
  void onClose(std::optional<std::uint16_t> code, std::string_view reason) override {
    seen.push_back("close " + (code ? std::to_string(*code) : std::string("none")) + " " + std::string(reason));
  }
  void onFault(std::string_view fault) override { seen.push_back("fault " + std::string(fault)); }
};

TEST(FrameReaderTest, FramesSplitAtEveryByteReadTheSame) {
  const std::string large(70000, 'L');  // a 64-bit length
  const std::string mid(300, 'm');      // a 16-bit length
  // The pong stands between the two parts of a fragmented message, which must still be joined. It
  // is not reported, so eight frames give six events.
  const std::string stream = frame(0x81, "hi") + frame(0x89, "p") + frame(0x81, mid) + frame(0x01, "frag") +
                             frame(0x8a, "pong") + frame(0x80, "ment") + frame(0x82, large) +
                             frame(0x88, std::string("\x03\xe9", 2) + "bye");
  const std::vector<std::string> expected = {"message hi",           "ping p",
                                             "message " + mid,       "message fragment",
                                             "message " + large,     "close 1001 bye"};
  auto check = [&](const std::vector<std::string>& seen, const std::string& how) {
    ASSERT_EQ(seen.size(), expected.size()) << how;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << how << ", event " << i;
  };
  // Every header except the last frame's lies in the first 339 bytes, so splits there move one
  // byte at a time; the long payload after them is sampled in steps of 997.
  for (std::size_t split = 0; split <= stream.size(); split += split < 400 ? 1 : 997) {
    FrameReader reader(1 << 20);
    Recorder sink;
    std::string_view all(stream);
    reader.feed(all.substr(0, split), sink);
    reader.feed(all.substr(split), sink);
    check(sink.seen, "split at " + std::to_string(split));
    // A failed ASSERT inside check only leaves the lambda, so the loop has to be stopped here.
    if (HasFailure()) return;
  }
  FrameReader reader(1 << 20);
  Recorder sink;
  for (char c : stream) reader.feed(std::string_view(&c, 1), sink);
  check(sink.seen, "one byte at a time");
  EXPECT_TRUE(reader.ended());
}

TEST(FrameReaderTest, FaultsEndTheReading) {
  struct Case {
    std::string bytes;
    std::string fault;
  };
  // The reader's limit is 100. One frame of 101 bytes exceeds it, and so do parts of 60 and 41,
  // because the limit counts the whole message. In the close frames 0x03ed is 1005, and 0xff after
  // code 1000 is not valid UTF-8.
  const std::vector<Case> cases = {
      {std::string("\x81\x82\x01\x02\x03\x04\x00\x00", 8), "bad MASK"},
      {frame(0xc1, "x"), "reserved bits"},
      {frame(0x83, "x"), "bad opcode 3"},
      {frame(0x89, std::string(126, 'p')), "len > 125 for control"},
      {frame(0x09, "p"), "FIN not set on control"},
      {frame(0x80, "x"), "continuation after FIN"},
      {frame(0x01, "a") + frame(0x81, "b"), "data before FIN"},
      {frame(0x81, std::string(101, 'x')), "exceeds the read limit"},
      {frame(0x01, std::string(60, 'x')) + frame(0x80, std::string(41, 'x')), "exceeds the read limit"},
      {frame(0x88, std::string("\x03\xed", 2)), "bad close code 1005"},
      {frame(0x88, "\x03"), "one-byte payload"},
      {frame(0x88, std::string("\x03\xe8\xff", 3)), "invalid utf8"},
  };
  for (const Case& c : cases) {
    FrameReader reader(100);
    Recorder sink;
    // A good frame follows the bad one in the same feed. The last event must still be the fault,
    // so nothing after it was delivered, and a later feed is refused as well.
    EXPECT_FALSE(reader.feed(c.bytes + frame(0x81, "after"), sink)) << c.fault;
    ASSERT_FALSE(sink.seen.empty()) << c.fault;
    EXPECT_NE(sink.seen.back().find("fault"), std::string::npos) << sink.seen.back();
    EXPECT_NE(sink.seen.back().find(c.fault), std::string::npos) << sink.seen.back();
    EXPECT_FALSE(reader.feed(frame(0x81, "later"), sink));
  }
  // A header announcing too much fails at once, before its payload arrives.
  FrameReader reader(100);
  Recorder sink;
  // 0x7f announces a 64-bit length, here 4294967296. Its low 32 bits are all zero, so a reader
  // that cut it to 32 bits would see an empty frame and accept it.
  EXPECT_FALSE(reader.feed(std::string("\x81\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), sink));
}

}  // namespace
}  // namespace quorvel::wire

// The generator's own arithmetic: if these are wrong, every number it reports is too.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "histogram.h"
#include "options.h"
#include "payload.h"
#include "scenario.h"
#include "wire/frame_reader.h"
#include "ws/frame_codec.h"

namespace quorvel::bench {
namespace {

// Each case records an arithmetic progression, so the true percentile follows from a formula and
// needs no second sort to compare with. The four cases start at different magnitudes and use
// different steps, to catch an error that shows only in one range.
TEST(LatencyHistogram, PercentilesWithinOnePercentOverManyDecades) {
  struct Case {
    int64_t from, step;
  };
  for (Case c : {Case{1, 1}, Case{1000, 37}, Case{50'000, 1'009}, Case{10'000'000, 123'457}}) {
    LatencyHistogram histogram;
    const int n = 100'000;
    for (int i = 0; i < n; ++i) histogram.record(c.from + c.step * i);
    for (double p : {50.0, 90.0, 99.0, 99.9}) {
      // The samples rise with i, so the one at index p/100 * n is the percentile. For from 1000
      // and step 37, p50 is 1000 + 37 * 50,000 = 1,851,000, and the histogram may be off by
      // 18,511.
      auto exact = static_cast<double>(c.from + c.step * static_cast<int64_t>(p / 100.0 * n));
      auto got = static_cast<double>(histogram.percentile(p));
      EXPECT_NEAR(got, exact, exact * 0.01 + 1) << "from " << c.from << " p" << p;
    }
    // The maximum has to be exact, not rounded to a bucket: the last sample has i = n - 1, which
    // gives 100,000 for the first case.
    EXPECT_EQ(histogram.max(), c.from + c.step * (n - 1));
    EXPECT_EQ(histogram.count(), static_cast<uint64_t>(n));
  }
}

TEST(LatencyHistogram, EmptyNegativeAndMerged) {
  LatencyHistogram empty;
  EXPECT_EQ(empty.percentile(99), 0);
  LatencyHistogram a, b;
  a.record(-5);  // clock skew never underflows into a huge bucket
  // The negative sample reads back as 0. It is not dropped either, since the count after the merge
  // below is 2.
  EXPECT_EQ(a.percentile(50), 0);
  b.record(1'000'000);
  a.merge(b);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.max(), 1'000'000);
}

TEST(LatencyHistogram, BucketsCarryEverySampleInOrderOfBound) {
  LatencyHistogram histogram;
  for (int64_t v : {5, 5, 300, 1'000'000, 1'000'001, 77'000'000}) histogram.record(v);
  auto buckets = histogram.buckets();
  uint64_t total = 0;
  int64_t previous = -1;
  // Each entry pairs a bucket's bound with its number of samples. Starting previous at -1 leaves
  // room for a first bound of 0, and the strict comparison also rules out two entries with the
  // same bound.
  for (auto [bound, count] : buckets) {
    EXPECT_GT(bound, previous);
    previous = bound;
    total += count;
  }
  EXPECT_EQ(total, histogram.count());
  // A small value keeps its exact bound, so both samples of 5 land in one entry. Large ones are
  // rounded up by less than 1%: the last bound lies from 77,000,000 to below 77,770,000.
  EXPECT_EQ(buckets.front(), (std::pair<int64_t, uint64_t>{5, 2}));
  EXPECT_GE(buckets.back().first, 77'000'000);
  EXPECT_LT(buckets.back().first, 77'000'000 * 1.01);
  EXPECT_TRUE(LatencyHistogram().buckets().empty());
}

TEST(Payload, RoundTripsAtTheEdges) {
  // All zeros, then the largest values tried: 24 bits each for sender and seq, 48 bits for sentNs.
  for (Body body : {Body{0, 0, 0}, Body{0xffffff, 0xffffff, 0xffffffffffff}, Body{123456, 7, 987654321}}) {
    for (std::size_t size : {bodyHeaderSize, std::size_t{32}, std::size_t{64}}) {
      // The '?' filler shows whether encodeBody wrote every byte: one left over, in the header or
      // in the padding after it, fails the find below.
      std::string text(size, '?');
      encodeBody(text.data(), size, body);
      auto decoded = decodeBody(text);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->sender, body.sender);
      EXPECT_EQ(decoded->seq, body.seq);
      EXPECT_EQ(decoded->sentNs, body.sentNs);
      EXPECT_EQ(text.find('?'), std::string::npos);
    }
  }
}

TEST(Payload, RejectsWhatNoSenderWrote) {
  std::string good(32, '.');
  encodeBody(good.data(), good.size(), Body{1, 2, 3});
  std::string upper = good;
  upper[5] = 'A';
  std::string space = good;
  space[20] = ' ';
  // Each text spoils a valid body in one way: one byte short of the header, an upper-case digit, a
  // space inside, or nothing at all.
  for (const std::string& text : {good.substr(0, bodyHeaderSize - 1), upper, space, std::string()}) {
    EXPECT_FALSE(decodeBody(text).has_value()) << text;
  }
}

TEST(Payload, DeliveriesAreReadAndTheirOrderChecked) {
  std::string body(40, '.');
  encodeBody(body.data(), body.size(), Body{12, 7, 99});
  std::optional<Delivery> good = readDelivery("c12: " + body, body.size());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body.sender, 12u);
  EXPECT_EQ(good->body.seq, 7u);
  EXPECT_TRUE(good->prefixMatches);
  // A prefix naming another client than the body's sender still parses. It only clears
  // prefixMatches, which keeps a misaddressed message distinct from an unreadable one.
  std::optional<Delivery> misnamed = readDelivery("c13: " + body, body.size());
  ASSERT_TRUE(misnamed);
  EXPECT_FALSE(misnamed->prefixMatches);
  // In turn: wrong first letter, no digits, no colon, a body one byte longer than the expected
  // size, and a number of ten digits.
  for (const std::string& bad : {"k12: " + body, "c: " + body, "c12 " + body, "c12: " + body + ".",
                                 "c1234567890: " + body}) {
    EXPECT_FALSE(readDelivery(bad, body.size())) << bad;
  }

  OrderFaults order;
  uint32_t next = 0;
  // The expected number goes 0, 1, 2; seq 3 then counts one gap and moves it to 4. The 2 and the
  // second 3 are below it, so they count as late or duplicate and leave it alone, and 4 moves it
  // to 5.
  for (uint32_t seq : {0u, 1u, 3u, 2u, 3u, 4u}) order.observe(next, seq);
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(order.gaps, 1u);
  EXPECT_EQ(order.lateOrDuplicate, 2u);
}

// What a connection records of the frames it reads.
struct Frames final : wire::FrameSink {
  std::vector<std::string> messages;
  // Stays empty unless onFault is called, which is how the test of bad frames sees that a reason
  // was given.
  std::string fault;
  bool onMessage(std::string_view payload) override {
    // Copied, so that the tests can compare the message after feed has returned without relying on
    // the view.
    messages.emplace_back(payload);
    return true;
  }
  bool onPing(std::string_view) override { return true; }
  void onClose(std::optional<std::uint16_t>, std::string_view) override {}
  void onFault(std::string_view what) override { fault = what; }
};

TEST(Frames, ClientFramesAreMaskedAndServerFramesParseAtEveryLength) {
  struct Case {
    std::size_t length, header;
  };
  // The lengths sit on both sides of each change in the WebSocket length encoding: 2 header bytes
  // up to 125, 4 from 126 to 65535, and 10 from 65536.
  for (Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    std::string payload(c.length, 'x');
    for (std::size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>('a' + i % 26);

    std::string client;
    ws::appendMaskedFrame(client, ws::Opcode::Text, payload, {1, 2, 3, 4});
    // The four key bytes stand between header and payload, so a payload of 126 takes 4 + 4 + 126 =
    // 134 bytes.
    ASSERT_EQ(client.size(), c.header + 4 + c.length);
    EXPECT_EQ(static_cast<uint8_t>(client[1]) & 0x80, 0x80);
    const char* key = client.data() + c.header;
    for (std::size_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(static_cast<char>(client[c.header + 4 + i] ^ key[i & 3]), payload[i]);
    }

    // The same frame as a server sends it: unmasked.
    std::string server = client.substr(0, c.header);
    // Clears the mask bit and keeps the seven length bits beside it. The key is already gone,
    // because only the header was copied.
    server[1] = static_cast<char>(server[1] & 0x7f);
    server += payload;
    // Cuts before the frame, inside its header, one byte before its end and after it, so the
    // reader has to carry a partial header or payload over to the next feed.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, c.header - 1, server.size() - 1, server.size()}) {
      wire::FrameReader reader(1 << 20);
      Frames seen;
      EXPECT_TRUE(reader.feed(std::string_view(server).substr(0, cut), seen));
      // Nothing may be delivered before the last byte is in. After the second feed there must be
      // exactly one message, even when that feed was empty or the payload has length 0.
      EXPECT_EQ(seen.messages.size(), cut == server.size() ? 1u : 0u) << "length " << c.length << " cut " << cut;
      EXPECT_TRUE(reader.feed(std::string_view(server).substr(cut), seen));
      ASSERT_EQ(seen.messages.size(), 1u) << "length " << c.length << " cut " << cut;
      EXPECT_EQ(seen.messages[0], payload);
    }
  }
}

TEST(Frames, ServerFramesWithMaskOrReservedBitsAreBad) {
  // The first is a complete masked frame, with "abcd" as its key, so it fails for the mask and not
  // for missing bytes. The other two are unmasked text frames with one reserved bit set, 0x40 and
  // 0x10.
  for (std::string bad : {std::string("\x81\x82", 2) + "abcdxx", std::string("\xc1\x02hi", 4),
                          std::string("\x91\x02hi", 4)}) {
    wire::FrameReader reader(1 << 20);
    Frames seen;
    EXPECT_FALSE(reader.feed(bad, seen));
    EXPECT_NE(seen.fault, "");
    EXPECT_TRUE(seen.messages.empty());
  }
}

Result<Options> parse(std::initializer_list<std::string> words) {
  std::vector<std::string> storage{"quorvel-loadgen"};
  storage.insert(storage.end(), words);
  std::vector<char*> argv;
  // The pointers are taken only once storage is full, since a vector that grows may move its
  // strings and leave earlier pointers dangling.
  for (auto& word : storage) argv.push_back(word.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, MoreServersAndProcessesAreRepeatable) {
  auto plain = parse({"--scenario", "fanout", "--port", "9000", "--server-pid", "42"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->alsoPorts.empty());
  EXPECT_TRUE(plain->alsoPids.empty());

  auto two = parse({"--scenario", "fanout", "--port", "9000", "--also-port", "9001", "--also-port", "9002",
                    "--server-pid", "42", "--also-pid", "43", "--also-pid", "44"});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->port, 9000);
  EXPECT_EQ(two->alsoPorts, (std::vector<uint16_t>{9001, 9002}));
  EXPECT_EQ(two->alsoPids, (std::vector<pid_t>{43, 44}));

  // Ports just outside 1 to 65535, a flag without its value, and flags that don't fit the rest:
  // more ports for churn, another process without --server-pid, and another process for idle.
  for (auto bad : {std::initializer_list<std::string>{"--scenario", "fanout", "--also-port", "0"},
                   {"--scenario", "fanout", "--also-port", "65536"},
                   {"--scenario", "fanout", "--also-port"},
                   {"--scenario", "churn", "--also-port", "9001"},
                   {"--scenario", "fanout", "--also-pid", "43"},
                   {"--scenario", "idle", "--server-pid", "42", "--also-pid", "43"}}) {
    EXPECT_FALSE(parse(bad)) << *(bad.end() - 1);
  }
}

TEST(Targets, ClientsGoRoundRobinOverTheServers) {
  EventLoop loop;
  Target first;
  first.hostHeader = "127.0.0.1:9000";
  // Qualified: inside a test body, plain "Setup" names a member of testing::Test.
  bench::Setup one{loop, first, {}, Options{}};
  // With no further servers the index is taken modulo 1, so every client gets target. Comparing
  // addresses shows that it is returned by reference and not copied.
  EXPECT_EQ(&one.targetFor(0), &one.target);
  EXPECT_EQ(&one.targetFor(7), &one.target);

  Target second = first, third = first;
  second.hostHeader = "127.0.0.1:9001";
  third.hostHeader = "127.0.0.1:9002";
  bench::Setup three{loop, first, {}, Options{}, {second, third}};
  // 0, 1 and 2 reach each server once, 3 wraps round to the first, and 199 mod 3 = 1 gives the
  // second.
  for (uint32_t index : {0u, 1u, 2u, 3u, 199u}) {
    const char* expected[] = {"127.0.0.1:9000", "127.0.0.1:9001", "127.0.0.1:9002"};
    EXPECT_EQ(three.targetFor(index).hostHeader, expected[index % 3]) << index;
  }
}

TEST(Crowd, SourceAddressesAreLoopbackHostsSharedByPerSourceMembers) {
  std::set<uint32_t> seen;
  const uint32_t perSource = 64;
  // Visits the first member of each group of 64, which makes 31,250 groups. The last member of a
  // group must share its address, and the set proves that no two groups do.
  for (uint32_t id = 0; id < 2'000'000; id += perSource) {
    // s_addr is in network byte order; after ntohl the top byte is the first part of the dotted
    // address and the low byte the host part.
    uint32_t address = ntohl(crowdSource(id, perSource).s_addr);
    ASSERT_EQ(address >> 24, 127u) << id;
    ASSERT_NE(address & 0xff, 0u) << id;
    ASSERT_LT(address & 0xff, 251u) << id;
    ASSERT_GE((address >> 16) & 0xff, 1u) << id;  // never 127.0.x.y, where the servers listen
    EXPECT_EQ(ntohl(crowdSource(id + perSource - 1, perSource).s_addr), address) << id;
    ASSERT_TRUE(seen.insert(address).second) << id;
  }
}

TEST(Options, CrowdTakesItsShareAndRefusesWhatItCannotDo) {
  auto crowd = parse({"--scenario", "crowd", "--first-id", "16000", "--clients", "16000", "--senders", "4",
                      "--per-source", "32", "--connect-rate", "300", "--room", "big", "--also-port", "9001"});
  ASSERT_TRUE(crowd) << crowd.error().message();
  EXPECT_EQ(crowd->firstId, 16000u);
  EXPECT_EQ(crowd->senders, 4u);
  EXPECT_EQ(crowd->perSource, 32u);
  EXPECT_EQ(crowd->connectRate, 300);
  EXPECT_EQ(crowd->room, "big");
  // In the last case the ids would run to 16,777,999, past 0xffffff = 16,777,215, the largest
  // sender the payload test above encodes.
  for (auto bad : {std::initializer_list<std::string>{"--scenario", "crowd", "--tls"},
                   {"--scenario", "crowd", "--senders", "0"},
                   {"--scenario", "crowd", "--per-source", "0"},
                   {"--scenario", "crowd", "--first-id", "16777000", "--clients", "1000"}}) {
    EXPECT_FALSE(parse(bad)) << *(bad.end() - 1);
  }
}

}  // namespace
}  // namespace quorvel::bench

// The records of an established TLS 1.3 connection against a peer made of the same keys: what
// is opened, what is refused with which alert, key updates, and writes the socket takes in parts.
#include "net/tls_records.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {

constexpr TLSSuite suite = TLSSuite::aes128gcm;
constexpr std::array<std::uint8_t, 32> clientSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> serverSecret{32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                                    16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

struct Record {
  std::uint8_t type;
  std::string content;
};

// The server's records on one end of a socket pair; the test is the client on the other end,
// sealing and opening with keys from the same secrets.
class TLSRecordsTest : public ::testing::Test {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    serverFd_ = fds[0];
    clientFd_ = fds[1];
    server_ = std::make_unique<TLSRecords>(serverFd_, TrafficKeys::create(suite, clientSecret, false, 0),
                                           TrafficKeys::create(suite, serverSecret, true, 0));
    sealing_ = TrafficKeys::create(suite, clientSecret, true, 0);
    opening_ = TrafficKeys::create(suite, serverSecret, false, 0);
    ASSERT_TRUE(sealing_ && opening_);
  }
  void TearDown() override {
    server_.reset();
    ::close(serverFd_);
    ::close(clientFd_);
  }

  // A record as the client seals it: `content`, the inner type, then `padding` zeros.
  std::string seal(std::uint8_t type, const std::string& content, std::size_t padding = 0) {
    std::string record(5, '\0');
    record += content;
    record.push_back(static_cast<char>(type));
    record.append(padding + TrafficKeys::tagLength, '\0');
    std::size_t length = record.size() - 5;
    record[0] = 23;
    record[1] = record[2] = 3;
    record[3] = static_cast<char>(length >> 8);
    record[4] = static_cast<char>(length);
    auto* bytes = reinterpret_cast<std::uint8_t*>(record.data());
    EXPECT_TRUE(sealing_->seal(bytes, bytes + 5, length - TrafficKeys::tagLength));
    return record;
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(clientFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{clientFd_, POLLOUT, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
      }
    }
  }

  // Everything the server sent so far, opened, following its key updates; stops at the
  // first record that doesn't open.
  std::vector<Record> received() {
    char chunk[65536];
    for (ssize_t n; (n = ::recv(clientFd_, chunk, sizeof chunk, 0)) > 0;) inbox_.append(chunk, static_cast<std::size_t>(n));
    std::vector<Record> records;
    while (inbox_.size() >= 5) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(inbox_.data());
      std::size_t length = 5 + (std::size_t{bytes[3]} << 8 | bytes[4]);
      if (inbox_.size() < length) break;
      if (!opening_->open(bytes, bytes + 5, length - 5)) {
        ADD_FAILURE() << "a record from the server doesn't open";
        break;
      }
      std::size_t n = length - 5 - TrafficKeys::tagLength;
      while (n > 0 && bytes[5 + n - 1] == 0) --n;
      records.push_back({bytes[5 + n - 1], std::string(inbox_.data() + 5, n - 1)});
      inbox_.erase(0, length);
      if (records.back().type == 22 && records.back().content.starts_with('\x18')) {
        EXPECT_TRUE(opening_->update());
      }
    }
    return records;
  }

  // Reads from the server until it would wait, in pieces of at most `piece` bytes.
  IoResult readAll(std::string& out, std::size_t piece = 16384) {
    std::string buffer(piece, '\0');
    for (;;) {
      IoResult r = server_->read(buffer.data(), buffer.size());
      if (r.status != IoStatus::ok) return r;
      out.append(buffer.data(), r.bytes);
    }
  }

  int serverFd_ = -1;
  int clientFd_ = -1;
  std::unique_ptr<TLSRecords> server_;
  std::unique_ptr<TrafficKeys> sealing_;
  std::unique_ptr<TrafficKeys> opening_;
  std::string inbox_;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

TEST_F(TLSRecordsTest, OpensRecordsWhateverTheBoundariesOfReadsAndPackets) {
  const std::string big = pattern(16384);
  // Sealed one after the other: the order of the records is the order of their numbers.
  std::string wire = seal(23, "hello ");
  wire += seal(23, big);
  wire += seal(23, "padded", 300);
  wire += seal(23, "");
  wire += seal(23, "end");
  // Dribbled in uneven packets, read in pieces smaller than a record.
  std::string got;
  for (std::size_t at = 0; at < wire.size(); at += 997) {
    send(wire.substr(at, 997));
    EXPECT_EQ(readAll(got, 1000).status, IoStatus::wantRead);
  }
  EXPECT_EQ(got, "hello " + big + "paddedend");

  send(seal(23, "last"));
  send(seal(21, std::string("\x01\x00", 2)));
  got.clear();
  EXPECT_EQ(readAll(got).status, IoStatus::eof);
  EXPECT_EQ(got, "last");
}

// A connection that waits by reading hands over what the wait read (at most 128 bytes, often
// part of a record); the socket holds what followed.
TEST_F(TLSRecordsTest, CiphertextAWaitTookComesBeforeWhatTheSocketHolds) {
  const std::string middle = pattern(1000);
  std::string wire = seal(23, "hello ");  // one after the other, in record-number order
  wire += seal(23, middle);
  wire += seal(23, "end");
  std::string got;
  std::size_t at = 0;
  while (at < wire.size()) {
    std::string waited = wire.substr(at, 128);
    at += waited.size();
    std::string more = wire.substr(at, 300);
    at += more.size();
    send(more);
    server_->takeReceived(waited.data(), waited.size(), waited.size() == 128);
    EXPECT_EQ(readAll(got, 1000).status, IoStatus::wantRead);
  }
  EXPECT_EQ(got, "hello " + middle + "end");
}

TEST_F(TLSRecordsTest, FaultyRecordsFailWithTheirAlert) {
  struct Case {
    const char* what;
    std::function<std::string(TLSRecordsTest&)> wire;
    std::uint8_t alert;
  };
  const std::string keyUpdate("\x18\x00\x00\x01\x00", 5);
  const std::vector<Case> cases = {
      {"forged tag",
       [](TLSRecordsTest& t) {
         std::string r = t.seal(23, "hi");
         r.back() ^= 1;
         return r;
       },
       20},
      {"too short to hold a tag", [](TLSRecordsTest&) { return std::string("\x17\x03\x03\x00\x08", 5) + "12345678"; }, 20},
      {"length beyond 2^14 + 256", [](TLSRecordsTest&) { return std::string("\x17\x03\x03\x41\x01", 5); }, 22},
      {"plaintext beyond 2^14", [](TLSRecordsTest& t) { return t.seal(23, pattern(16385)); }, 22},
      {"unprotected handshake record", [](TLSRecordsTest&) { return std::string("\x16\x03\x03\x00\x01\x00", 6); }, 10},
      {"only padding",
       [](TLSRecordsTest& t) {
         std::string r = t.seal(0, "", 4);  // the type byte itself is zero
         return r;
       },
       10},
      {"unknown content type", [](TLSRecordsTest& t) { return t.seal(99, "x"); }, 10},
      {"session ticket from the client",
       [](TLSRecordsTest& t) { return t.seal(22, std::string("\x04\x00\x00\x01\x00", 5)); }, 10},
      {"key update asking 2", [](TLSRecordsTest& t) { return t.seal(22, std::string("\x18\x00\x00\x01\x02", 5)); }, 47},
      {"key update of two bytes",
       [](TLSRecordsTest& t) { return t.seal(22, std::string("\x18\x00\x00\x02\x00\x00", 6)); }, 50},
      {"data after a key update in its record",
       [keyUpdate](TLSRecordsTest& t) { return t.seal(22, keyUpdate + keyUpdate); }, 10},
      {"data inside a split handshake message",
       [](TLSRecordsTest& t) {
         std::string wire = t.seal(22, std::string("\x18\x00", 2));
         return wire + t.seal(23, "x");
       },
       10},
      {"alert of three bytes", [](TLSRecordsTest& t) { return t.seal(21, std::string("\x02\x28\x00", 3)); }, 50},
      {"33 empty records",
       [](TLSRecordsTest& t) {
         std::string wire;
         for (int i = 0; i < 33; ++i) wire += t.seal(23, "");
         return wire;
       },
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    send(c.wire(*this));
    std::string got;
    EXPECT_EQ(readAll(got).status, IoStatus::error);
    EXPECT_EQ(got, "");
    auto records = received();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 21);
    EXPECT_EQ(records[0].content, std::string({'\x02', static_cast<char>(c.alert)}));
    // A failed connection stays failed.
    iovec v{const_cast<char*>("x"), 1};
    EXPECT_EQ(server_->write(&v, 1).status, IoStatus::error);
  }
}

TEST_F(TLSRecordsTest, PeerAlertsOtherThanCloseNotifyFailQuietly) {
  send(seal(21, std::string("\x02\x28", 2)));  // handshake_failure
  std::string got;
  EXPECT_EQ(readAll(got).status, IoStatus::error);
  EXPECT_EQ(server_->failure(), "tls: peer sent alert 40");
  EXPECT_TRUE(received().empty());
}

TEST_F(TLSRecordsTest, KeyUpdatesAreFollowedAndAnsweredOnceBeforeTheNextData) {
  // Asked twice, once split over two records: one answer is owed.
  send(seal(22, std::string("\x18\x00", 2)));
  send(seal(22, std::string("\x00\x01\x01", 3)));
  ASSERT_TRUE(sealing_->update());
  send(seal(22, std::string("\x18\x00\x00\x01\x01", 5)));
  ASSERT_TRUE(sealing_->update());
  send(seal(23, "under the third key"));
  std::string got;
  EXPECT_EQ(readAll(got).status, IoStatus::wantRead);
  EXPECT_EQ(got, "under the third key");
  EXPECT_TRUE(received().empty()) << "the answer waits for data";

  iovec v[2] = {{const_cast<char*>("re"), 2}, {const_cast<char*>("ply"), 3}};
  IoResult w = server_->write(v, 2);
  EXPECT_EQ(w.status, IoStatus::ok);
  EXPECT_EQ(w.bytes, 5u);
  auto records = received();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, 22);
  EXPECT_EQ(records[0].content, std::string("\x18\x00\x00\x01\x00", 5));
  EXPECT_EQ(records[1].type, 23);
  EXPECT_EQ(records[1].content, "reply");
}

TEST_F(TLSRecordsTest, WritesTheSocketTakesInPartsGoOutWholeAndInOrder) {
  int small = 4096;
  ::setsockopt(serverFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(clientFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string message = pattern(300000);
  // The writer's contract: after wantWrite, offer the same bytes again once writable.
  std::size_t done = 0;
  int waits = 0;
  std::string got;
  while (done < message.size()) {
    iovec v[2] = {{const_cast<char*>(message.data() + done), std::min<std::size_t>(1000, message.size() - done)},
                  {const_cast<char*>(message.data() + done + 1000), message.size() - std::min(message.size(), done + 1000)}};
    IoResult r = server_->write(v, v[1].iov_len > 0 ? 2 : 1);
    if (r.status == IoStatus::ok) {
      done += r.bytes;
      continue;
    }
    ASSERT_EQ(r.status, IoStatus::wantWrite);
    ++waits;
    for (const Record& record : received()) got += record.content;
  }
  server_->shutdownWrite();
  std::vector<Record> tail;
  for (int i = 0; i < 100; ++i) {
    for (Record& record : received()) tail.push_back(std::move(record));
    if (!tail.empty() && tail.back().type == 21) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().type, 21);
  EXPECT_EQ(tail.back().content, std::string("\x01\x00", 2)) << "close_notify comes last";
  tail.pop_back();
  for (const Record& record : tail) got += record.content;
  EXPECT_GT(waits, 0) << "the socket never filled up";
  EXPECT_TRUE(got == message) << "received " << got.size() << " of " << message.size() << " bytes, or out of order";
}

TEST_F(TLSRecordsTest, BatchedSendsFollowTheWriteContract) {
  const std::string first = "first ", second = pattern(20000);
  iovec offered[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  // The caller sends what prepareSend() handed out, here only its first 10 bytes.
  auto bytes = server_->prepareSend(offered, 2);
  ASSERT_EQ(bytes.size(), 1u);
  ASSERT_EQ(::send(serverFd_, bytes[0].iov_base, 10, 0), 10);
  EXPECT_EQ(server_->finishSend({IoStatus::ok, 10, 0}).status, IoStatus::wantWrite);
  // The retry offers the same bytes: the rest of the sealed records goes, and all of what
  // they carry counts as written.
  IoResult r = server_->write(offered, 2);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(r.bytes, first.size() + second.size());

  bytes = server_->prepareSend(offered, 1);
  ASSERT_EQ(bytes.size(), 1u);
  ASSERT_EQ(::send(serverFd_, bytes[0].iov_base, bytes[0].iov_len, 0), static_cast<ssize_t>(bytes[0].iov_len));
  r = server_->finishSend({IoStatus::ok, bytes[0].iov_len, 0});
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(r.bytes, first.size());

  std::string got;
  for (const Record& record : received()) {
    EXPECT_EQ(record.type, 23);
    got += record.content;
  }
  EXPECT_TRUE(got == first + second + first) << "received " << got.size() << " bytes, or out of order";

  // A send that failed fails the connection.
  bytes = server_->prepareSend(offered, 1);
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(server_->finishSend({IoStatus::error, 0, EPIPE}).status, IoStatus::error);
  EXPECT_EQ(server_->write(offered, 1).status, IoStatus::error);
  EXPECT_TRUE(server_->prepareSend(offered, 1).empty());
}

}  // namespace
}  // namespace quorvel::net

// libFuzzer target for the TLS 1.3 record layer after the handover (TLSRecords, whose
// openRecord takes every record a client sends). The fuzzer plays the client on the other
// end of a socket pair, with traffic keys both sides derive from fixed secrets, so that its
// records get past authentication to the content type, alert, KeyUpdate and size checks.
//
// Input: one byte of settings (bit 0: records or raw bytes; bits 1-2: cipher suite; bits
// 3-5: the reader's buffer size), then either raw bytes for the wire or a list of records,
// each [op][length][content]: op bits 0-2 the kind (application data, alert, handshake, a
// KeyUpdate the client follows, raw unprotected bytes, a record of type op >> 3), bits 3-4
// the padding, bit 5 a flipped bit, bit 6 the content repeated 65 times.
//
// Besides crashes and sanitizer reports it checks that the reader hands out exactly the
// application data of genuine records in their order (a prefix of it once a record is bad,
// all of it when every record is good), and that whatever the server sends back, alerts and
// its KeyUpdate answer included, opens under the server's keys.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/tls_records.h"
#include "net/tls_traffic_keys.h"

namespace {

using namespace quorvel::net;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "tls_records_fuzz", what); }

constexpr std::size_t maxPlaintext = 16384;
constexpr std::size_t maxCiphertext = maxPlaintext + 256;

std::array<std::uint8_t, 48> secret(std::uint8_t seed) {
  std::array<std::uint8_t, 48> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i * 7);
  return s;
}

// The client's side: seals what it sends, opens what the server sends back.
struct Client {
  TLSSuite suite;
  std::unique_ptr<TrafficKeys> sealing;
  std::unique_ptr<TrafficKeys> opening;
  std::string inbox;
  bool sawAlert = false;
  std::uint8_t alert = 0;  // the description of the alert seen

  std::string seal(std::uint8_t type, std::string_view content, std::size_t padding, bool flip) {
    std::string record(5, '\0');
    record.append(content);
    record.push_back(static_cast<char>(type));
    record.append(padding + TrafficKeys::tagLength, '\0');
    const std::size_t length = record.size() - 5;
    record[0] = 23;
    record[1] = record[2] = 3;
    record[3] = static_cast<char>(length >> 8);
    record[4] = static_cast<char>(length);
    auto* bytes = reinterpret_cast<std::uint8_t*>(record.data());
    check(sealing->seal(bytes, bytes + 5, length - TrafficKeys::tagLength), "client sealing failed");
    if (flip) record[5 + (content.size() * 31 + padding) % length] ^= 0x40;
    return record;
  }

  // Opens every complete record the server has sent; `data` collects its application data.
  void takeServerRecords(int fd, std::string& data) {
    char chunk[16384];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) inbox.append(chunk, static_cast<std::size_t>(n));
    while (inbox.size() >= 5) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(inbox.data());
      check(bytes[0] == 23 && bytes[1] == 3 && bytes[2] == 3, "server record header");
      const std::size_t length = std::size_t{bytes[3]} << 8 | bytes[4];
      check(length > TrafficKeys::tagLength && length <= maxCiphertext, "server record length");
      if (inbox.size() < 5 + length) break;
      check(!sawAlert, "the server sent a record after its alert");
      check(opening->open(bytes, bytes + 5, length), "a server record does not open");
      std::size_t n = length - TrafficKeys::tagLength;
      while (n > 0 && bytes[5 + n - 1] == 0) --n;
      check(n > 0, "a server record without content type");
      const std::uint8_t type = bytes[5 + --n];
      const std::string_view content(inbox.data() + 5, n);
      if (type == 23) {
        data.append(content);
      } else if (type == 21) {
        check(n == 2, "server alert length");
        sawAlert = true;
        alert = static_cast<std::uint8_t>(content[1]);
      } else {
        check(type == 22 && content == std::string_view("\x18\x00\x00\x01\x00", 5), "server handshake message");
        check(opening->update(), "client key update failed");
      }
      inbox.erase(0, 5 + length);
    }
  }
};

struct Wire {
  std::string bytes;
  std::string genuineData;  // the application data of the records sealed for it, in order
  bool allGood = true;      // every record is one the reader must accept
  int withoutData = 0;      // records without data in a row; the reader accepts 32
};

Wire buildRecords(Client& client, std::string_view script) {
  static constexpr std::size_t paddings[] = {0, 1, 17, 300};
  Wire wire;
  std::size_t pos = 0;
  while (pos + 2 <= script.size()) {
    const std::uint8_t op = static_cast<std::uint8_t>(script[pos]);
    const std::size_t length = static_cast<std::uint8_t>(script[pos + 1]);
    pos += 2;
    std::string content(script.substr(pos, length));
    pos += content.size();
    if (op & 0x40) {
      std::string repeated;
      for (int i = 0; i < 65; ++i) repeated += content;
      content = std::move(repeated);
    }
    const std::size_t padding = paddings[op >> 3 & 3];
    const bool flip = op & 0x20;
    switch (op & 7) {
      case 0:
      case 1: {
        wire.bytes += client.seal(23, content, padding, flip);
        if (!flip) wire.genuineData += content;
        const bool good = !flip && !content.empty() && content.size() <= maxPlaintext &&
                          content.size() + 1 + padding + TrafficKeys::tagLength <= maxCiphertext;
        wire.allGood = wire.allGood && good;
        wire.withoutData = 0;
        break;
      }
      case 2:
        wire.bytes += client.seal(21, content, padding, flip);
        wire.allGood = false;
        break;
      case 3:
        wire.bytes += client.seal(22, content, padding, flip);
        wire.allGood = false;
        break;
      case 4: {
        // A well-formed KeyUpdate (requesting one back when the content's first byte is odd);
        // the client's later records go under its next key.
        const char requested = !content.empty() && (content[0] & 1) ? 1 : 0;
        wire.bytes += client.seal(22, std::string("\x18\x00\x00\x01", 4) + requested, padding, flip);
        check(client.sealing->update(), "client key update failed");
        wire.allGood = wire.allGood && !flip && ++wire.withoutData <= 32;
        break;
      }
      case 5:
        wire.bytes += content;
        wire.allGood = false;
        break;
      default: {
        const std::uint8_t type = op >> 3;
        wire.bytes += client.seal(type, content, padding, flip);
        wire.allGood = false;
        // Zeros at the end are padding, so with type 0 the content's last byte that is not
        // zero is the type, and the record may carry application data after all.
        std::string_view inner = content;
        if (type == 0) {
          while (!inner.empty() && inner.back() == 0) inner.remove_suffix(1);
          if (!inner.empty() && inner.back() == 23 && !flip) wire.genuineData += inner.substr(0, inner.size() - 1);
        } else if (type == 23 && !flip) {
          wire.genuineData += content;
        }
        break;
      }
    }
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr TLSSuite suites[] = {TLSSuite::aes128gcm, TLSSuite::aes256gcm, TLSSuite::chacha20poly1305,
                                        TLSSuite::aes128gcm};
  static constexpr std::size_t readSizes[] = {16384, 1, 7, 100, 4096, 16383, 65536, 200000};
  const bool records = data[0] & 1;
  const TLSSuite suite = suites[data[0] >> 1 & 3];
  const std::size_t readSize = readSizes[data[0] >> 3 & 7];
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto clientSecret = secret(1);
  const auto serverSecret = secret(101);
  const std::span<const std::uint8_t> clientKey(clientSecret.data(), secretLength(suite));
  const std::span<const std::uint8_t> serverKey(serverSecret.data(), secretLength(suite));

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int serverFd = fds[0], clientFd = fds[1];
  Client client{suite, TrafficKeys::create(suite, clientKey, true, 0), TrafficKeys::create(suite, serverKey, false, 0),
                {}};
  auto server = std::make_unique<TLSRecords>(serverFd, TrafficKeys::create(suite, clientKey, false, 0),
                                             TrafficKeys::create(suite, serverKey, true, 0));
  check(client.sealing && client.opening, "traffic keys");

  Wire wire = records ? buildRecords(client, script) : Wire{std::string(script), {}, false};

  // Sends as much as the socket takes, then reads until the reader would wait, in turns.
  std::string got;
  std::string fromServer;
  std::string buffer(readSize, '\0');
  IoStatus last = IoStatus::wantRead;
  std::size_t sent = 0;
  bool closed = false;
  while (last == IoStatus::ok || last == IoStatus::wantRead) {
    if (sent < wire.bytes.size()) {
      const ssize_t n = ::send(clientFd, wire.bytes.data() + sent, wire.bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    } else if (!closed) {
      ::shutdown(clientFd, SHUT_WR);
      closed = true;
    }
    do {
      const IoResult r = server->read(buffer.data(), buffer.size());
      last = r.status;
      if (r.status == IoStatus::ok) {
        check(r.bytes > 0 && r.bytes <= buffer.size(), "read size");
        got.append(buffer.data(), r.bytes);
      }
    } while (last == IoStatus::ok);
    client.takeServerRecords(clientFd, fromServer);
    if (last == IoStatus::wantRead && closed) check(false, "waiting for more after the peer closed");
  }

  const bool fatalAlert = client.sawAlert && client.alert != 0;

  // The server answers with data (after the KeyUpdate it may owe) and closes.
  const char reply[] = "reply";
  const iovec out{const_cast<char*>(reply), sizeof reply - 1};
  const IoResult w = server->write(&out, 1);
  server->shutdownWrite();
  client.takeServerRecords(clientFd, fromServer);
  if (w.status == IoStatus::ok) check(fromServer == std::string_view(reply, w.bytes), "server data");

  check(wire.genuineData.starts_with(got), "data that no genuine record holds, or out of order");
  if (wire.allGood) {
    check(got == wire.genuineData, "data of good records missing");
    check(last == IoStatus::eof && !fatalAlert, "good records failed the connection");
    check(w.status == IoStatus::ok && w.bytes == sizeof reply - 1, "no reply after good records");
  }
  server.reset();
  ::close(serverFd);
  ::close(clientFd);
  return 0;
}

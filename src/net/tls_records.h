#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/tls_traffic_keys.h"
#include "net/transport.h"

namespace quorvel::net {

// The records of an established TLS 1.3 connection on a non-blocking descriptor it does not
// own: application data both ways, the peer's KeyUpdate (answered when asked for), alerts
// and close_notify. What the handshake leaves behind is only the two traffic keys, so an
// idle connection costs about 2 KB instead of the 13 KB OpenSSL keeps per connection.
// Reads and writes follow the Transport contract.
class TLSRecords {
 public:
  // The plaintext of a record we send is at most `recordLimit` bytes: 16384 unless the peer
  // asked for less (max_fragment_length: 512, 1024, 2048 or 4096).
  static constexpr std::size_t largestRecordLimit = 16384;
  static constexpr std::size_t smallestRecordLimit = 512;
  TLSRecords(int fd, std::unique_ptr<TrafficKeys> opening, std::unique_ptr<TrafficKeys> sealing,
             std::size_t recordLimit = largestRecordLimit);

  IoResult read(char* buffer, std::size_t size);
  // Seals up to a few full records of the offered bytes and sends them. When the socket
  // takes only part, the rest waits here and the call reports wantWrite; the retry, which
  // offers the same bytes again, sends the rest and reports the sealed bytes as written.
  IoResult write(const iovec* buffers, int count);
  // Batched sending (Transport::prepareSend): seals what write() would send and keeps it
  // here until finishSend() is told how much of it the socket took.
  std::span<const iovec> prepareSend(const iovec* buffers, int count);
  IoResult finishSend(IoResult sent);
  // close_notify, best effort, then FIN.
  void shutdownWrite();
  // close_notify alone, best effort: after what is still unsent, never after a failure.
  void sendCloseNotify();
  // Whether a read could find more without waiting for the socket.
  bool mayHaveMore() const;
  // Ciphertext that was read from the socket for us, to be opened by the next read().
  // `filled`: the read took all it asked for, so the socket may hold more.
  void takeReceived(const char* data, std::size_t size, bool filled) {
    received_.append(data, size);
    lastReceiveFilled_ = filled;
  }
  const std::string& failure() const { return failure_; }

 private:
  enum class Opened { data, more, eof, failed };
  // Opens the complete record at `record` (header included) and acts on its content;
  // application data is left in place at `data`, `size` bytes.
  Opened openRecord(std::uint8_t* record, std::size_t length, std::uint8_t*& data, std::size_t& size);
  Opened takeHandshake(const std::uint8_t* data, std::size_t size);
  // Sends a fatal alert (best effort) and fails the connection.
  Opened fail(std::uint8_t alert, const char* reason);
  // Seals one record of `size` bytes whose inner content type is `type` at `out`, which
  // has room for the header, the bytes, the type and the tag; the bytes are already at
  // out + 5. Returns the record's length, or 0 on failure.
  std::size_t sealRecord(std::uint8_t* out, std::size_t size, std::uint8_t type);
  // Room that seal() needs for what it will take of `buffers`.
  std::size_t sealedSize(const iovec* buffers, int count) const;
  // Seals up to 64 KiB of the offered bytes in records (after a KeyUpdate, when owed)
  // at `out`; returns the sealed length and sets `taken` to the bytes sealed. 0 (and
  // failed_) when sealing fails.
  std::size_t seal(const iovec* buffers, int count, std::uint8_t* out, std::size_t& taken);
  // Sends what is still unsent: ok when nothing is left.
  IoResult flushUnsent();
  // A protocol record (alert, KeyUpdate) sealed and queued to go before any more data.
  bool queueProtocolRecord(std::uint8_t type, const std::uint8_t* body, std::size_t size);

  int fd_;
  const std::uint16_t recordLimit_;  // beside fd_, where it costs no room
  std::unique_ptr<TrafficKeys> opening_;
  std::unique_ptr<TrafficKeys> sealing_;
  std::string received_;       // ciphertext taken from the socket and not yet opened
  std::string opened_;         // plaintext the caller had no room for, from openedPos_
  std::size_t openedPos_ = 0;
  std::string handshake_;      // the start of a post-handshake message split over records
  std::string unsent_;         // sealed records the socket has not taken, from unsentPos_
  std::size_t unsentPos_ = 0;
  std::size_t unsentCarries_ = 0;  // the caller's bytes sealed into unsent_
  iovec prepared_{};               // what prepareSend() handed out
  int recordsWithoutData_ = 0;  // in a row: empty records, key updates, warnings
  bool lastReceiveFilled_ = false;  // the last recv took all it asked for
  bool peerAskedUpdate_ = false;
  bool peerClosed_ = false;
  bool closeNotifySent_ = false;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace quorvel::net

/*
 * Carries application data as TLS records once the handshake is done: read() receives and opens
 * records, write() seals and sends them. A caller that sends by itself uses prepareSend(),
 * performs the send and passes its outcome to finishSend(). Sealed bytes the socket did not take
 * wait in unsent_ and go out before anything new, since records are numbered. A key update
 * requested by the peer is noted while reading and answered by seal() ahead of the next data. Once
 * failed_ is set, reads and writes give only errors.
 */
#include "net/tls_records.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/error.h"
#include "common/limits.h"

namespace quorvel::net {
namespace {

constexpr std::size_t headerLength = TrafficKeys::headerLength;
constexpr std::size_t tagLength = TrafficKeys::tagLength;
constexpr std::size_t maxPlaintext = TLSRecords::largestRecordLimit;
// Ciphertext may be longer than the largest plaintext by this much, for the inner type, the tag
// and padding.
constexpr std::size_t maxCiphertext = maxPlaintext + 256;
constexpr std::size_t maxRecord = headerLength + maxCiphertext;
constexpr std::size_t sealedOverhead = headerLength + 1 + tagLength;
// Plaintext sealed per write: a large message goes out in sends of about 64 KiB, whatever
// the record size.
constexpr std::size_t plainPerWrite = 4 * maxPlaintext;
// Reached at the smallest record limit, where the overhead is greatest; sealScratch() is sized by
// it.
constexpr std::size_t maxRecordsPerWrite = plainPerWrite / TLSRecords::smallestRecordLimit;

// Wire values. Protected records all show applicationDataType outside and carry their real type as
// the last byte inside.
enum : std::uint8_t { alertType = 21, handshakeType = 22, applicationDataType = 23 };
enum : std::uint8_t {
  closeNotify = 0,
  unexpectedMessage = 10,
  badRecordMac = 20,
  recordOverflow = 22,
  illegalParameter = 47,
  decodeError = 50,
  internalError = 80,
  userCanceled = 90
};
constexpr std::uint8_t keyUpdateMessage = 24;

// Per thread, not per connection: ciphertext and sealed records only pass through them
// within one call; what must outlive the call is copied to the connection.
std::uint8_t* receiveScratch() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[maxRecord + 64 * 1024]);
  return buffer.get();
}
// Must equal the allocation in receiveScratch(), because read() bounds its receive by it.
constexpr std::size_t receiveScratchSize = maxRecord + 64 * 1024;

std::uint8_t* sealScratch() {
  // Sized for a full write at the smallest record limit, plus room for the key update that seal()
  // may put in front.
  thread_local std::unique_ptr<std::uint8_t[]> buffer(
      new std::uint8_t[plainPerWrite + maxRecordsPerWrite * sealedOverhead + 64]);
  return buffer.get();
}

// The length field is big-endian and leaves out the header: bytes 1 and 4 give 260, to which the
// header is added.
std::size_t recordLength(const std::uint8_t* header) {
  return headerLength + (static_cast<std::size_t>(header[3]) << 8 | header[4]);
}

bool holdsCompleteRecord(const std::string& bytes) {
  if (bytes.size() < headerLength) return false;
  return bytes.size() >= recordLength(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// clear() would keep the capacity; swapping with an empty string frees it, so an idle connection
// pins no buffer.
void release(std::string& s) { std::string().swap(s); }

}  // namespace

// The record limit is clamped to the supported range, which keeps the scratch sizes above
// sufficient and the division in sealedSize() away from zero.
TLSRecords::TLSRecords(int fd, std::unique_ptr<TrafficKeys> opening, std::unique_ptr<TrafficKeys> sealing,
                       std::size_t recordLimit)
    : fd_(fd),
      recordLimit_(static_cast<std::uint16_t>(std::clamp(recordLimit, smallestRecordLimit, maxPlaintext))),
      opening_(std::move(opening)),
      sealing_(std::move(sealing)) {}

// True when another read() could give something without new readiness: a stored outcome, opened
// plaintext, a whole record already received, or a socket that probably holds more because the
// last receive was filled.
bool TLSRecords::mayHaveMore() const {
  return failed_ || peerClosed_ || openedPos_ < opened_.size() || lastReceiveFilled_ || holdsCompleteRecord(received_);
}

// Serves plaintext left over from an earlier record first, and only then touches the socket. It
// opens as many records as the buffer has room for and returns once it has any data, receiving
// again only while it has none.
IoResult TLSRecords::read(char* buffer, std::size_t size) {
  if (failed_) return {IoStatus::error, 0, EPROTO};
  if (openedPos_ < opened_.size()) {
    std::size_t n = std::min(size, opened_.size() - openedPos_);
    std::memcpy(buffer, opened_.data() + openedPos_, n);
    openedPos_ += n;
    if (openedPos_ == opened_.size()) {
      release(opened_);
      openedPos_ = 0;
    }
    return {IoStatus::ok, n, 0};
  }
  if (peerClosed_) return {IoStatus::eof, 0, 0};

  // Other connections of this thread use the same scratch, so the unopened rest is moved in here
  // and must be copied out again before returning.
  std::uint8_t* scratch = receiveScratch();
  std::size_t have = received_.size();
  std::memcpy(scratch, received_.data(), have);
  release(received_);
  std::size_t pos = 0;
  std::size_t given = 0;
  // Keeps the unopened rest for the next call.
  auto keepRest = [&] {
    if (pos < have) received_.assign(reinterpret_cast<char*>(scratch) + pos, have - pos);
  };
  for (;;) {
    while (have - pos >= headerLength && given < size) {
      std::size_t length = recordLength(scratch + pos);
      // Judged from the header alone, before waiting for a body that would not fit.
      if (length > maxRecord) {
        fail(recordOverflow, "tls: record overflow");
        // Data opened before the failure is delivered now; failed_ makes the next call report the
        // error.
        return given > 0 ? IoResult{IoStatus::ok, given, 0} : IoResult{IoStatus::error, 0, EPROTO};
      }
      if (have - pos < length) break;
      std::uint8_t* data = nullptr;
      std::size_t n = 0;
      Opened opened = openRecord(scratch + pos, length, data, n);
      pos += length;
      if (opened == Opened::data) {
        std::size_t take = std::min(n, size - given);
        std::memcpy(buffer + given, data, take);
        given += take;
        // Only happens when the caller's buffer is full. With 100 bytes of room and a record of
        // 300, the other 200 wait in opened_.
        if (take < n) opened_.assign(reinterpret_cast<char*>(data) + take, n - take);
      } else if (opened == Opened::eof) {
        // Whatever follows close_notify is dropped: the rest is not kept.
        peerClosed_ = true;
        return given > 0 ? IoResult{IoStatus::ok, given, 0} : IoResult{IoStatus::eof, 0, 0};
      } else if (opened == Opened::failed) {
        return given > 0 ? IoResult{IoStatus::ok, given, 0} : IoResult{IoStatus::error, 0, EPROTO};
      }
    }
    if (given > 0) {
      keepRest();
      return {IoStatus::ok, given, 0};
    }
    // At most an incomplete record is left; moving it to the front makes room for its remainder.
    std::memmove(scratch, scratch + pos, have - pos);
    have -= pos;
    pos = 0;
    // About what the caller can take, so that little ciphertext waits here between calls.
    std::size_t want = std::min(receiveScratchSize - have, std::max(size, maxRecord) + 1024);
    ssize_t got = ::recv(fd_, scratch + have, want, 0);
    if (got > 0) {
      // A receive that got all it asked for suggests that the socket has more.
      lastReceiveFilled_ = static_cast<std::size_t>(got) == want;
      have += static_cast<std::size_t>(got);
      continue;
    }
    lastReceiveFilled_ = false;
    if (got < 0 && errno == EINTR) continue;
    keepRest();
    if (got == 0) {
      // The peer went away without close_notify.
      peerClosed_ = true;
      // Reported as an end like close_notify, with the failure text as the difference; failed_
      // stays unset, so writing can go on.
      failure_ = "EOF";
      return {IoStatus::eof, 0, 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wantRead, 0, 0};
    int err = errno;
    failed_ = true;
    failure_ = systemReason(std::error_code(err, std::system_category()));
    return {IoStatus::error, 0, err};
  }
}

// Decrypts one complete record in place. For data, the result points into the record and is valid
// only as long as the scratch holds it; records that bring the caller nothing give Opened::more.
TLSRecords::Opened TLSRecords::openRecord(std::uint8_t* record, std::size_t length, std::uint8_t*& data,
                                          std::size_t& size) {
  // After the handshake every record is protected and carries its real type inside.
  if (record[0] != applicationDataType) return fail(unexpectedMessage, "tls: unexpected record");
  std::uint8_t* body = record + headerLength;
  std::size_t n = length - headerLength;
  // The smallest valid body is one type byte and the tag, so the length is checked before the keys
  // are used.
  if (n < 1 + tagLength || !opening_->open(record, body, n)) return fail(badRecordMac, "tls: bad record mac");
  n -= tagLength;
  while (n > 0 && body[n - 1] == 0) --n;  // padding
  if (n == 0) return fail(unexpectedMessage, "tls: record without content type");
  std::uint8_t type = body[--n];
  if (n > maxPlaintext) return fail(recordOverflow, "tls: record overflow");
  // A handshake message split over records must not be interrupted by other records.
  if (type != handshakeType && !handshake_.empty()) return fail(unexpectedMessage, "tls: unexpected record");
  // Counts records in a row that bring no data, since read() would otherwise loop over them
  // without end.
  if (type == applicationDataType && n > 0) {
    recordsWithoutData_ = 0;
  } else if (++recordsWithoutData_ > limits::maxTlsRecordsWithoutData) {
    return fail(unexpectedMessage, "tls: too many records without data");
  }
  switch (type) {
    case applicationDataType:
      data = body;
      size = n;
      return n > 0 ? Opened::data : Opened::more;
    case alertType:
      if (n != 2) return fail(decodeError, "tls: malformed alert");
      if (body[1] == closeNotify) return Opened::eof;
      if (body[1] == userCanceled) return Opened::more;  // a close_notify follows
      // Set directly rather than through fail(), because a peer's alert is not answered with
      // another.
      failed_ = true;
      failure_ = "tls: peer sent alert " + std::to_string(body[1]);
      return Opened::failed;
    case handshakeType:
      if (n == 0) return fail(unexpectedMessage, "tls: empty handshake record");
      return takeHandshake(body, n);
    default:
      return fail(unexpectedMessage, "tls: unexpected record");
  }
}

// Collects handshake bytes across records and acts once a message is complete. A key update split
// into 3 and 2 bytes leaves 3 waiting in handshake_, and the second record completes the 5.
TLSRecords::Opened TLSRecords::takeHandshake(const std::uint8_t* data, std::size_t size) {
  handshake_.append(reinterpret_cast<const char*>(data), size);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(handshake_.data());
  std::size_t pos = 0;
  while (handshake_.size() - pos >= 4) {
    // After the handshake a client may only update its keys: no certificate was asked
    // for, and tickets go the other way.
    if (bytes[pos] != keyUpdateMessage) return fail(unexpectedMessage, "tls: unexpected message");
    std::size_t length = static_cast<std::size_t>(bytes[pos + 1]) << 16 | bytes[pos + 2] << 8 | bytes[pos + 3];
    if (length != 1) return fail(decodeError, "tls: malformed key update");
    // The type and length are here but the one-byte body is not; pos stays put so that they are
    // read again with the next record.
    if (handshake_.size() - pos < 5) break;
    std::uint8_t requested = bytes[pos + 4];
    pos += 5;
    if (requested > 1) return fail(illegalParameter, "tls: malformed key update");
    // The next record is under the new key, so nothing may follow in this one.
    if (pos != handshake_.size()) return fail(unexpectedMessage, "tls: key update not at a record's end");
    // Switches only the receiving key; our own changes in seal(), after the answer has gone out
    // under the old one.
    if (!opening_->update()) return fail(internalError, "tls: key update failed");
    // Answered once, before our next record of data, however often it was asked.
    if (requested == 1) peerAskedUpdate_ = true;
  }
  handshake_.erase(0, pos);
  if (handshake_.empty()) release(handshake_);
  return Opened::more;
}

// Records the first failure and tries once to tell the peer with an alert. Later calls change
// nothing, so the first reason stands.
TLSRecords::Opened TLSRecords::fail(std::uint8_t alert, const char* reason) {
  if (failed_) return Opened::failed;
  failed_ = true;
  failure_ = reason;
  // Level 2 marks the alert as fatal.
  const std::uint8_t body[2] = {2, alert};
  if (queueProtocolRecord(alertType, body, sizeof body)) flushUnsent();
  return Opened::failed;
}

// Expects the plaintext already in place after the header, with space behind it for the type byte
// and the tag. Returns the whole record's length, or 0 on failure.
std::size_t TLSRecords::sealRecord(std::uint8_t* out, std::size_t size, std::uint8_t type) {
  out[headerLength + size] = type;
  // The header must be complete before sealing, because it is handed to the cipher with the body.
  std::size_t length = size + 1 + tagLength;
  out[0] = applicationDataType;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  if (!sealing_->seal(out, out + headerLength, size + 1)) return 0;
  return headerLength + length;
}

// Appends behind whatever still waits, which keeps the records in the order they were sealed.
// Meant for tiny bodies: one that does not fit the local record is refused.
bool TLSRecords::queueProtocolRecord(std::uint8_t type, const std::uint8_t* body, std::size_t size) {
  std::uint8_t record[64];
  if (size + sealedOverhead > sizeof record) return false;
  std::memcpy(record + headerLength, body, size);
  std::size_t length = sealRecord(record, size, type);
  if (length == 0) return false;
  unsent_.append(reinterpret_cast<char*>(record), length);
  return true;
}

IoResult TLSRecords::flushUnsent() {
  while (unsentPos_ < unsent_.size()) {
    ssize_t sent = ::send(fd_, unsent_.data() + unsentPos_, unsent_.size() - unsentPos_, MSG_NOSIGNAL);
    if (sent >= 0) {
      unsentPos_ += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wantWrite, 0, 0};
    int err = errno;
    failed_ = true;
    // fail() sends its alert through here, and a send error must not replace the reason it stored.
    if (failure_.empty()) failure_ = systemReason(std::error_code(err, std::system_category()));
    return {IoStatus::error, 0, err};
  }
  release(unsent_);
  unsentPos_ = 0;
  return {IoStatus::ok, 0, 0};
}

// The space seal() needs for the same buffers. At a limit of 4096, 10000 bytes take (10000 + 4095)
// / 4096 = 3 records, so the overhead counts three times.
std::size_t TLSRecords::sealedSize(const iovec* buffers, int count) const {
  std::size_t plain = 0;
  for (int i = 0; i < count && plain < plainPerWrite; ++i) plain += buffers[i].iov_len;
  plain = std::min(plain, plainPerWrite);
  std::size_t records = (plain + recordLimit_ - 1) / recordLimit_;
  return plain + records * sealedOverhead + (peerAskedUpdate_ ? 5 + sealedOverhead : 0);
}

// Writes records for up to plainPerWrite bytes to `out`, reports the plaintext consumed in `taken`
// and returns the sealed length. A return of 0 means failure if failed_ is set, otherwise nothing
// to send.
std::size_t TLSRecords::seal(const iovec* buffers, int count, std::uint8_t* out, std::size_t& taken) {
  std::size_t used = 0;
  taken = 0;
  if (peerAskedUpdate_) {
    const std::uint8_t update[5] = {keyUpdateMessage, 0, 0, 1, 0};  // update_not_requested
    std::memcpy(out + headerLength, update, sizeof update);
    std::size_t length = sealRecord(out, sizeof update, handshakeType);
    // The answer itself is sealed under the old key; only the records after it use the new one.
    if (length == 0 || !sealing_->update()) {
      failed_ = true;
      failure_ = "tls: key update failed";
      return 0;
    }
    used += length;
    peerAskedUpdate_ = false;
  }
  int index = 0;
  std::size_t offset = 0;
  while (taken < plainPerWrite && index < count) {
    std::uint8_t* start = out + used;
    std::size_t fill = 0;
    std::size_t room = std::min<std::size_t>(recordLimit_, plainPerWrite - taken);
    // Fills a record across buffer borders, so several small buffers share one; empty buffers are
    // stepped over.
    while (index < count && fill < room) {
      std::size_t take = std::min(buffers[index].iov_len - offset, room - fill);
      std::memcpy(start + headerLength + fill, static_cast<const char*>(buffers[index].iov_base) + offset, take);
      fill += take;
      offset += take;
      if (offset == buffers[index].iov_len) {
        ++index;
        offset = 0;
      }
    }
    // Only empty buffers were left, and no record is made for them.
    if (fill == 0) break;
    std::size_t length = sealRecord(start, fill, applicationDataType);
    if (length == 0) {
      failed_ = true;
      failure_ = "tls: sealing failed";
      return 0;
    }
    used += length;
    taken += fill;
  }
  return used;
}

// Sealing uses up the bytes even if the socket blocks. The caller then gets wantWrite, must offer
// the same bytes again, and learns that they were taken once the stored records have gone out.
IoResult TLSRecords::write(const iovec* buffers, int count) {
  if (failed_) return {IoStatus::error, 0, EPROTO};
  if (unsentPos_ < unsent_.size()) {
    IoResult r = flushUnsent();
    if (r.status != IoStatus::ok) return r;
    // Zero when only a protocol record was waiting; the offered bytes are then new and get sealed
    // below.
    std::size_t carried = unsentCarries_;
    unsentCarries_ = 0;
    // The retry offers these same bytes first: they are now on their way.
    if (carried > 0) return {IoStatus::ok, carried, 0};
  }

  std::uint8_t* out = sealScratch();
  std::size_t taken = 0;
  std::size_t used = seal(buffers, count, out, taken);
  if (failed_) return {IoStatus::error, 0, EPROTO};
  if (used == 0) return {IoStatus::ok, 0, 0};

  std::size_t sent = 0;
  while (sent < used) {
    ssize_t n = ::send(fd_, out + sent, used - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    int err = errno;
    failed_ = true;
    failure_ = systemReason(std::error_code(err, std::system_category()));
    return {IoStatus::error, 0, err};
  }
  if (sent == used) return {IoStatus::ok, taken, 0};
  // Sealed records are numbered: they must go out as they are, so they wait here.
  unsent_.assign(reinterpret_cast<char*>(out) + sent, used - sent);
  unsentPos_ = 0;
  // For example, 5000 bytes sealed and half sent: wantWrite now, and ok with 5000 from the write
  // that sends the rest.
  unsentCarries_ = taken;
  return {IoStatus::wantWrite, 0, 0};
}

// The returned span points into unsent_, so nothing may write to this connection until
// finishSend() has had the outcome. An empty span means a failure or nothing to send.
std::span<const iovec> TLSRecords::prepareSend(const iovec* buffers, int count) {
  if (failed_) return {};
  if (unsentPos_ == unsent_.size()) {
    // Sealed where they can wait: the send happens after this call returns.
    unsent_.resize(sealedSize(buffers, count));
    std::size_t taken = 0;
    std::size_t used = seal(buffers, count, reinterpret_cast<std::uint8_t*>(unsent_.data()), taken);
    if (failed_ || used == 0) {
      release(unsent_);
      return {};
    }
    unsent_.resize(used);
    unsentPos_ = 0;
    unsentCarries_ = taken;
  }
  // Else the rest of an earlier send goes first, and the offered bytes begin with what it carries.
  prepared_ = iovec{unsent_.data() + unsentPos_, unsent_.size() - unsentPos_};
  return std::span<const iovec>(&prepared_, 1);
}

// Takes the outcome in ciphertext bytes and gives it back in plaintext bytes, and only once the
// whole batch is out. After a partial send or wantWrite, the next prepareSend() offers the
// remainder.
IoResult TLSRecords::finishSend(IoResult sent) {
  if (sent.status == IoStatus::ok) {
    unsentPos_ += sent.bytes;
    if (unsentPos_ < unsent_.size()) return {IoStatus::wantWrite, 0, 0};
    release(unsent_);
    unsentPos_ = 0;
    std::size_t carried = unsentCarries_;
    unsentCarries_ = 0;
    return {IoStatus::ok, carried, 0};
  }
  if (sent.status == IoStatus::error) {
    failed_ = true;
    failure_ = systemReason(std::error_code(sent.error, std::system_category()));
  }
  return sent;
}

// The alert has to go first, as nothing can be sent after the shutdown.
void TLSRecords::shutdownWrite() {
  sendCloseNotify();
  ::shutdown(fd_, SHUT_WR);
}

void TLSRecords::sendCloseNotify() {
  // If earlier records still cannot leave, the alert is skipped rather than queued behind them;
  // closeNotifySent_ keeps a second call from repeating it.
  if (failed_ || closeNotifySent_ || flushUnsent().status != IoStatus::ok) return;
  closeNotifySent_ = true;
  const std::uint8_t body[2] = {1, closeNotify};
  if (queueProtocolRecord(alertType, body, sizeof body)) flushUnsent();
}

}  // namespace quorvel::net

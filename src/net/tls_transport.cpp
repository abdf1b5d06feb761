#include "net/tls_transport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/hex.h"
#include "net/tls_call.h"
#include "net/tls_reason.h"

namespace quorvel::net {
// What the handover needs from the handshake, gathered by OpenSSL's callbacks.
struct TLSTransport::HandshakeTrace {
  std::uint8_t clientSecret[48];
  std::size_t clientSecretLength = 0;
  std::uint8_t serverSecret[48];
  std::size_t serverSecretLength = 0;
  // Records sent and received, and their counts when each side's Finished went by: the
  // records after our Finished were sealed with our first traffic key, so their count
  // is the number the next record must carry.
  std::uint64_t recordsWritten = 0;
  std::uint64_t recordsRead = 0;
  std::uint64_t ticketsWritten = 0;  // after our Finished
  std::optional<std::uint64_t> writtenAtFinished;
  std::optional<std::uint64_t> readAtFinished;

  ~HandshakeTrace() {
    OPENSSL_cleanse(clientSecret, sizeof clientSecret);
    OPENSSL_cleanse(serverSecret, sizeof serverSecret);
  }

  // A key-log line is "LABEL <client random> <secret>", all in hex.
  void takeSecret(std::string_view line) {
    std::uint8_t* target = nullptr;
    std::size_t* length = nullptr;
    if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
      target = clientSecret;
      length = &clientSecretLength;
    } else if (line.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
      target = serverSecret;
      length = &serverSecretLength;
    } else {
      return;
    }
    std::size_t space = line.rfind(' ');
    std::string_view hex = line.substr(space + 1);
    if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof clientSecret) return;
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
      int high = hexDigitValue(hex[2 * i]);
      int low = hexDigitValue(hex[2 * i + 1]);
      if (high < 0 || low < 0) return;
      target[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    *length = hex.size() / 2;
  }
};

namespace {

void keyLogged(const SSL* ssl, const char* line) {
  auto* trace = static_cast<TLSTransport::HandshakeTrace*>(SSL_get_app_data(ssl));
  if (trace != nullptr) trace->takeSecret(line);
}

void messageSeen(int writing, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  auto* trace = static_cast<TLSTransport::HandshakeTrace*>(arg);
  if (trace == nullptr) return;
  if (contentType == SSL3_RT_HEADER) {
    ++(writing ? trace->recordsWritten : trace->recordsRead);
  } else if (contentType == SSL3_RT_HANDSHAKE && len > 0) {
    // Reported after the record that carried it.
    std::uint8_t type = *static_cast<const std::uint8_t*>(buf);
    if (type == SSL3_MT_FINISHED) {
      if (writing) trace->writtenAtFinished = trace->recordsWritten;
      else trace->readAtFinished = trace->recordsRead;
    } else if (type == SSL3_MT_NEWSESSION_TICKET && writing && trace->writtenAtFinished) {
      ++trace->ticketsWritten;
    }
  }
}

// The largest record the client accepts: what it asked for with max_fragment_length, which
// OpenSSL granted, or the protocol's 16 KiB; none for a value this code does not know.
std::optional<std::size_t> negotiatedRecordLimit(const SSL* ssl) {
  const SSL_SESSION* session = SSL_get_session(ssl);
  std::uint8_t mode = session != nullptr ? SSL_SESSION_get_max_fragment_length(session) : 0;
  if (mode == TLSEXT_max_fragment_length_DISABLED) return TLSRecords::largestRecordLimit;
  if (mode < TLSEXT_max_fragment_length_512 || mode > TLSEXT_max_fragment_length_4096) return std::nullopt;
  return std::size_t{512} << (mode - TLSEXT_max_fragment_length_512);
}

}  // namespace

std::optional<std::uint64_t> sequenceAfterHandshake(const HandshakeTail& tail) {
  if (tail.records != tail.tickets || tail.tickets != tail.ticketsExpected) return std::nullopt;
  return tail.records;
}

void (*TLSTransport::keyLogCallback())(const ssl_st*, const char*) { return keyLogged; }

std::unique_ptr<TLSTransport> TLSTransport::create(ssl_ctx_st* context, int fd) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  return std::unique_ptr<TLSTransport>(new TLSTransport(ssl, fd));
}

TLSTransport::TLSTransport(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd), trace_(std::make_unique<HandshakeTrace>()) {
  SSL_set_app_data(ssl_, trace_.get());
  SSL_set_msg_callback(ssl_, messageSeen);
  SSL_set_msg_callback_arg(ssl_, trace_.get());
}

TLSTransport::~TLSTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TLSTransport::handOver() {
  if (ssl_ == nullptr || !trace_) return false;
  std::unique_ptr<HandshakeTrace> trace = std::move(trace_);
  SSL_set_msg_callback(ssl_, nullptr);
  SSL_set_msg_callback_arg(ssl_, nullptr);
  SSL_set_app_data(ssl_, nullptr);
  // Only a finished TLS 1.3 handshake with nothing read past the client's Finished and
  // nothing left unsent: then the next record each way is under the first traffic keys.
  if (!SSL_is_init_finished(ssl_) || SSL_version(ssl_) != TLS1_3_VERSION || SSL_has_pending(ssl_) ||
      SSL_want(ssl_) != SSL_NOTHING || !trace->writtenAtFinished || !trace->readAtFinished ||
      trace->recordsRead != *trace->readAtFinished) {
    return false;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  std::optional<TLSSuite> suite = cipher ? suiteFromNumber(SSL_CIPHER_get_protocol_id(cipher)) : std::nullopt;
  if (!suite || trace->clientSecretLength != secretLength(*suite) ||
      trace->serverSecretLength != secretLength(*suite)) {
    return false;
  }
  // What OpenSSL was set to send after the handshake: its number of tickets after a full
  // one, at most one after a resumption.
  std::uint64_t ticketsExpected = SSL_get_num_tickets(ssl_);
  if (SSL_session_reused(ssl_) == 1) ticketsExpected = std::min<std::uint64_t>(ticketsExpected, 1);
  std::optional<std::uint64_t> sequence = sequenceAfterHandshake(
      {trace->recordsWritten - *trace->writtenAtFinished, trace->ticketsWritten, ticketsExpected});
  std::optional<std::size_t> recordLimit = negotiatedRecordLimit(ssl_);
  if (!sequence || !recordLimit) return false;
  auto opening = TrafficKeys::create(
      *suite, std::span<const std::uint8_t>(trace->clientSecret, trace->clientSecretLength), false, 0);
  auto sealing = TrafficKeys::create(
      *suite, std::span<const std::uint8_t>(trace->serverSecret, trace->serverSecretLength), true, *sequence);
  if (!opening || !sealing) return false;
  records_ = std::make_unique<TLSRecords>(fd_, std::move(opening), std::move(sealing), *recordLimit);
  SSL_free(ssl_);
  ssl_ = nullptr;
  return true;
}

IoResult TLSTransport::outcome(int ret) { return judgeTLSCall(ssl_, ret, failure_, "EOF"); }

IoResult TLSTransport::read(char* buffer, std::size_t size) {
  if (records_) return records_->read(buffer, size);
  std::size_t n = 0;
  ERR_clear_error();
  int ret = SSL_read_ex(ssl_, buffer, size, &n);
  if (ret == 1) return {IoStatus::ok, n, 0};
  return outcome(ret);
}

IoResult TLSTransport::write(const iovec* buffers, int count) {
  if (records_) return records_->write(buffers, count);
  // Gathered in a buffer per thread rather than per connection: the bytes only matter during
  // one SSL_write_ex (OpenSSL has taken them into its record buffer when it returns), so a
  // connection that goes idle after a burst keeps none of it.
  thread_local std::string scratch;
  std::string_view bytes = gatherForRecord(buffers, count, scratch);
  std::size_t n = 0;
  ERR_clear_error();
  int ret = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  if (ret == 1) return {IoStatus::ok, n, 0};
  return outcome(ret);
}

void TLSTransport::shutdownWrite() {
  sendCloseNotify();
  ::shutdown(fd_, SHUT_WR);
}

void TLSTransport::sendCloseNotify() {
  if (records_) {
    records_->sendCloseNotify();
    return;
  }
  ERR_clear_error();
  SSL_shutdown(ssl_);  // close_notify, best effort; refused after a fatal error
  ERR_clear_error();
}

IoResult TLSTransport::handshakeStep() {
  if (ssl_ == nullptr) return {IoStatus::ok, 0, 0};
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return {IoStatus::ok, 0, 0};
  IoResult r = outcome(ret);
  if (r.status == IoStatus::eof) {
    r.status = IoStatus::error;
    if (failure_.empty()) failure_ = "EOF";
  }
  return r;
}

boost::asio::awaitable<std::string> acceptTLS(Stream& stream, TLSTransport& tls) {
  // A plain HTTP request in place of a TLS record gets a readable answer. Look at the first
  // five bytes without taking them; TLS reads them again.
  char head[5];
  ssize_t have = 0;
  for (;;) {
    have = ::recv(stream.fd(), head, sizeof head, MSG_PEEK);
    if (have >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno == EINTR) continue;
    if (!co_await stream.waitFor(IoStatus::wantRead)) co_return "EOF";
  }
  if (have == 0) co_return "EOF";
  // Requests arrive whole in practice; a first packet shorter than five bytes goes to TLS.
  if (have == static_cast<ssize_t>(sizeof head)) {
    std::string_view start(head, sizeof head);
    for (std::string_view http : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
      if (start != http) continue;
      PlainTransport plain(stream.fd());
      std::string_view reply = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      while (!reply.empty()) {
        iovec v{const_cast<char*>(reply.data()), reply.size()};
        IoResult r = plain.write(&v, 1);
        if (r.status == IoStatus::ok) {
          reply.remove_prefix(r.bytes);
        } else if (r.status != IoStatus::wantWrite || !co_await stream.waitFor(r.status)) {
          break;
        }
      }
      co_return "client sent an HTTP request to an HTTPS server";
    }
  }

  for (;;) {
    IoResult r = tls.handshakeStep();
    if (r.status == IoStatus::ok) {
      tls.handOver();
      co_return std::string();
    }
    if (r.status != IoStatus::wantRead && r.status != IoStatus::wantWrite)
      co_return tls.failure().empty() ? std::string("EOF") : tls.failure();
    if (!co_await stream.waitFor(r.status)) co_return "EOF";
  }
}

}  // namespace quorvel::net

// The handover from OpenSSL to our own records after the handshake, against an OpenSSL
// client: when it happens (full and resumed handshakes, records of a size the client asked
// for), that both ways go on under the right keys and numbers, and when the counts of the
// handshake's last records disagree, that OpenSSL keeps the connection.
#include "net/tls_transport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "tlstrust/pki.h"

namespace quorvel::net {
namespace {

namespace pki = quorvel::tlstrust::testing;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// One connection over a socket pair: our server transport on one end, an OpenSSL client on
// the other, both non-blocking and driven by turns from this thread.
class Connection {
 public:
  Connection(SSL_CTX* serverContext, SSL_CTX* clientContext, std::uint8_t maxFragmentMode, SSL_SESSION* resume) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return;
    serverFd_ = fds[0];
    clientFd_ = fds[1];
    server_ = TLSTransport::create(serverContext, serverFd_);
    client_.reset(SSL_new(clientContext));
    SSL_set_fd(client_.get(), clientFd_);
    SSL_set_connect_state(client_.get());
    if (maxFragmentMode != 0) SSL_set_tlsext_max_fragment_length(client_.get(), maxFragmentMode);
    if (resume != nullptr) SSL_set_session(client_.get(), resume);
  }
  ~Connection() {
    client_.reset();
    server_.reset();
    if (serverFd_ >= 0) ::close(serverFd_);
    if (clientFd_ >= 0) ::close(clientFd_);
  }

  bool handshake() {
    bool serverDone = false, clientDone = false;
    for (int turn = 0; turn < 1000 && !(serverDone && clientDone); ++turn) {
      if (!serverDone) {
        IoResult r = server_->handshakeStep();
        if (r.status == IoStatus::error || r.status == IoStatus::eof) return false;
        serverDone = r.status == IoStatus::ok;
      }
      if (!clientDone) {
        int rc = SSL_do_handshake(client_.get());
        if (rc != 1 && SSL_get_error(client_.get(), rc) != SSL_ERROR_WANT_READ) return false;
        clientDone = rc == 1;
      }
    }
    return serverDone && clientDone;
  }

  TLSTransport& server() { return *server_; }
  SSL* client() { return client_.get(); }

  // The server sends `text`, the client reads it whole; false when either side fails.
  bool serverToClient(const std::string& text) {
    std::size_t sent = 0;
    std::string got;
    char buffer[16384];
    for (int turn = 0; turn < 100000 && got.size() < text.size(); ++turn) {
      if (sent < text.size()) {
        iovec v{const_cast<char*>(text.data()) + sent, text.size() - sent};
        IoResult r = server_->write(&v, 1);
        if (r.status == IoStatus::ok) sent += r.bytes;
        else if (r.status != IoStatus::wantWrite) return false;
      }
      std::size_t n = 0;
      if (SSL_read_ex(client_.get(), buffer, sizeof buffer, &n) == 1) {
        got.append(buffer, n);
      } else if (SSL_get_error(client_.get(), 0) != SSL_ERROR_WANT_READ) {
        unsigned long code = ERR_get_error();
        char reason[256] = "";
        ERR_error_string_n(code, reason, sizeof reason);
        clientFailure_ = reason;
        return false;
      }
    }
    return got == text;
  }

  // The client sends `text`, the server reads it whole.
  bool clientToServer(const std::string& text) {
    std::size_t written = 0;
    if (SSL_write_ex(client_.get(), text.data(), text.size(), &written) != 1 || written != text.size()) return false;
    std::string got;
    char buffer[16384];
    for (int turn = 0; turn < 1000 && got.size() < text.size(); ++turn) {
      IoResult r = server_->read(buffer, sizeof buffer);
      if (r.status == IoStatus::ok) got.append(buffer, r.bytes);
      else if (r.status != IoStatus::wantRead) return false;
    }
    return got == text;
  }

  const std::string& clientFailure() const { return clientFailure_; }

 private:
  int serverFd_ = -1;
  int clientFd_ = -1;
  std::unique_ptr<TLSTransport> server_;
  std::unique_ptr<SSL, SslFree> client_;
  std::string clientFailure_;
};

class TLSHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = pki::ecKey();
    cert_ = pki::makeCert({.cn = "chat.example.test", .dnsNames = {"chat.example.test"}}, key_.get());
    server_.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_TRUE(server_);
    SSL_CTX_set_min_proto_version(server_.get(), TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate(server_.get(), cert_.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_.get(), key_.get()), 1);
    SSL_CTX_set_keylog_callback(server_.get(), TLSTransport::keyLogCallback());
    client_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(client_);
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(client_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  }

  // A session to resume: the last ticket of a full handshake (resuming needs the same
  // max_fragment_length).
  Session ticket(std::uint8_t maxFragmentMode = 0) {
    Connection first(server_.get(), client_.get(), maxFragmentMode, nullptr);
    EXPECT_TRUE(first.handshake());
    EXPECT_TRUE(first.server().handOver());
    EXPECT_TRUE(first.serverToClient("tickets come first"));
    Session session(SSL_get1_session(first.client()));
    // Freed without a shutdown, the connection would mark its session not resumable.
    SSL_shutdown(first.client());
    return session;
  }

  pki::Key key_;
  pki::Cert cert_;
  std::unique_ptr<SSL_CTX, CtxFree> server_;
  std::unique_ptr<SSL_CTX, CtxFree> client_;
};

TEST_F(TLSHandoverTest, HandedOverConnectionsCarryDataBothWays) {
  struct Case {
    const char* name;
    std::uint8_t maxFragmentMode;
    bool resume;
  };
  for (const Case& c : {Case{"full handshake", 0, false}, Case{"resumed session", 0, true},
                        Case{"max_fragment_length 512", TLSEXT_max_fragment_length_512, false},
                        Case{"max_fragment_length 4096", TLSEXT_max_fragment_length_4096, false},
                        Case{"resumed with max_fragment_length 1024", TLSEXT_max_fragment_length_1024, true}}) {
    SCOPED_TRACE(c.name);
    Session resume;
    if (c.resume) {
      resume = ticket(c.maxFragmentMode);
      ASSERT_TRUE(resume);
    }
    Connection connection(server_.get(), client_.get(), c.maxFragmentMode, resume.get());
    ASSERT_TRUE(connection.handshake());
    EXPECT_EQ(SSL_session_reused(connection.client()), c.resume ? 1 : 0);
    ASSERT_TRUE(connection.server().handOver()) << "OpenSSL kept the connection";
    // 200 KiB: records of the client's size in several sends; a record too large for it
    // would end the connection with record_overflow.
    EXPECT_TRUE(connection.serverToClient("hello")) << connection.clientFailure();
    EXPECT_TRUE(connection.serverToClient(patterned(200 * 1024))) << connection.clientFailure();
    EXPECT_TRUE(connection.clientToServer("and back"));
    EXPECT_TRUE(connection.serverToClient("once more")) << connection.clientFailure();
  }
}

// The server side's SSL object, which the transport keeps to itself, seen by the context's
// info callback.
SSL* lastServerSsl = nullptr;
void remember(const SSL* ssl, int, int) { lastServerSsl = const_cast<SSL*>(ssl); }

TEST_F(TLSHandoverTest, WhenTheTicketCountsDisagreeOpenSSLKeepsTheConnection) {
  SSL_CTX_set_info_callback(server_.get(), &remember);
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed session" : "full handshake");
    Session session;
    if (resume) session = ticket();
    lastServerSsl = nullptr;
    Connection connection(server_.get(), client_.get(), 0, session.get());
    ASSERT_TRUE(connection.handshake());
    ASSERT_EQ(SSL_session_reused(connection.client()), resume ? 1 : 0);
    ASSERT_NE(lastServerSsl, nullptr);
    // As if OpenSSL had been set to send another number of tickets than it sent: one more
    // after the full handshake, none after the resumption.
    SSL_set_num_tickets(lastServerSsl, resume ? 0 : SSL_get_num_tickets(lastServerSsl) + 1);
    EXPECT_FALSE(connection.server().handOver());
    EXPECT_TRUE(connection.serverToClient("still served")) << connection.clientFailure();
    EXPECT_TRUE(connection.serverToClient(patterned(200 * 1024))) << connection.clientFailure();
    EXPECT_TRUE(connection.clientToServer("both ways"));
  }
}

TEST(SequenceAfterHandshakeTest, TakenOnlyWhenRecordsAndTicketsAgree) {
  struct Case {
    HandshakeTail tail;
    std::optional<std::uint64_t> sequence;
  };
  for (const Case& c : {
           Case{{2, 2, 2}, 2},             // a full handshake: two tickets, one record each
           Case{{1, 1, 1}, 1},             // a resumed one
           Case{{0, 0, 0}, 0},             // no tickets
           Case{{3, 2, 2}, std::nullopt},  // a record that carried no ticket
           Case{{1, 2, 2}, std::nullopt},  // two tickets in one record
           Case{{1, 1, 2}, std::nullopt},  // fewer tickets than set
           Case{{2, 2, 1}, std::nullopt},  // more tickets than set
       }) {
    SCOPED_TRACE(::testing::Message() << c.tail.records << " records, " << c.tail.tickets << " tickets, "
                                      << c.tail.ticketsExpected << " expected");
    EXPECT_EQ(sequenceAfterHandshake(c.tail), c.sequence);
  }
}

}  // namespace
}  // namespace quorvel::net

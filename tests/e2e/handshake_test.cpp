// Admission to /ws: the handshake checks with their replies and log lines, the
// 101 reply, pipe mode and the per-address connection limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace quorvel::test {
namespace {

using ::testing::HasSubstr;

// Sends handshake requests to a freshly started server and compares the reply, and often the log,
// with what is expected. A default HandshakeRequest is valid; tests change its fields,
// renderRequest turns it into text, and exchange sends it on a new connection. Log checks note
// stderrLineCount before the request and look at later lines, after a pause of kQuiet so that a
// late line is still seen. Together the tests fix the order of admission: the pipe-mode refusal,
// then the connection limit, then the handshake checks.
constexpr milliseconds kQuiet{300};

// Sends request on a new connection and reads the answer.
std::optional<HttpResponse> exchange(std::uint16_t port, const std::string& request, RawClient* keep = nullptr) {
  // Failures are recorded with EXPECT because the function returns a value; the empty result tells
  // the caller to stop, which callers do with ASSERT_TRUE.
  auto client = RawClient::connect(port);
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return std::nullopt;
  EXPECT_TRUE(client->send(request));
  auto response = client->readResponse();
  EXPECT_TRUE(response) << response.error().message();
  // The client is local and goes away on return. A caller that needs the connection to outlive the
  // answer passes keep, which takes it over even when reading the response failed.
  if (keep != nullptr) *keep = std::move(*client);
  if (!response) return std::nullopt;
  return *response;
}

// A refusal by the plain-text error reply.
void expectPlainText(const HttpResponse& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.head;
  // The body is the text and one newline; callers pass the text without it.
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Log lines written since index from, as messages; fails on a line without the log form.
std::vector<std::string> logSince(const ServerProcess& server, std::size_t from) {
  // Works on its own list, so lines that arrive during the loop are left for a later call. If from
  // is at or past the end, the result is empty.
  std::vector<std::string> lines = server.stderrLines();
  std::vector<std::string> messages;
  for (std::size_t i = from; i < lines.size(); ++i) {
    auto message = logMessage(lines[i]);
    EXPECT_TRUE(message) << "not a log line: " << lines[i];
    // A line without the log form is kept whole, so the number of messages still equals the number
    // of lines.
    messages.push_back(message.value_or(lines[i]));
  }
  return messages;
}

// The three fixtures add nothing to ServerTest and just group the tests by name. Each test starts
// its server itself, because the options differ.
class Handshake : public ServerTest {};
class PipeMode : public ServerTest {};
class AddressLimit : public ServerTest {};

// One row of the refusal table: a request, the reply it must get and the line it must leave in the
// log.
struct Refusal {
  std::string name;
  HandshakeRequest request;
  int status;
  std::string body;
  std::string logged;  // the whole logged text, or empty to check only that the line mentions origin
};

// Each row starts from a valid request, so the change it makes is the sole cause of the refusal.
// The last rows break several things at once to show which check comes first.
std::vector<Refusal> refusals() {
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  const std::string noUpgradeToken = notWs + "'upgrade' token not found in 'Connection' header";
  const std::string noWebsocketToken = notWs + "'websocket' token not found in 'Upgrade' header";
  const std::string notGet = notWs + "request method is not GET";
  // The text names the version looked for, not the one received, so a missing version and version
  // 8 log the same line.
  const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string badKey =
      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
      "length";
  std::vector<Refusal> cases;
  // change is a generic parameter because each lambda passed in has a type of its own. It edits a
  // fresh default request, so nothing carries over from one row to the next.
  auto add = [&](std::string name, auto change, int status, std::string body, std::string logged) {
    HandshakeRequest r;
    change(r);
    cases.push_back(Refusal{std::move(name), r, status, std::move(body), std::move(logged)});
  };
  add("no Connection", [](HandshakeRequest& r) { r.connection.reset(); }, 400, "Bad Request", noUpgradeToken);
  add("Connection keep-alive", [](HandshakeRequest& r) { r.connection = "keep-alive"; }, 400, "Bad Request",
      noUpgradeToken);
  // The header is compared by whole tokens: "upgraded" contains "upgrade" but must not pass for
  // it.
  add("Connection upgraded", [](HandshakeRequest& r) { r.connection = "upgraded"; }, 400, "Bad Request",
      noUpgradeToken);
  add("no Upgrade", [](HandshakeRequest& r) { r.upgrade.reset(); }, 400, "Bad Request", noWebsocketToken);
  add("Upgrade h2c", [](HandshakeRequest& r) { r.upgrade = "h2c"; }, 400, "Bad Request", noWebsocketToken);
  add("POST", [](HandshakeRequest& r) { r.method = "POST"; }, 405, "Method Not Allowed", notGet);
  add("no version", [](HandshakeRequest& r) { r.wsVersion.reset(); }, 400, "Bad Request", badVersion);
  add("version 8", [](HandshakeRequest& r) { r.wsVersion = "8"; }, 400, "Bad Request", badVersion);
  // An empty log text selects the looser check, that the line mentions "origin".
  add("Origin", [](HandshakeRequest& r) { r.origin = "http://example.com"; }, 403, "Forbidden", "");
  // The word null, which browsers send for an origin they won't name, is refused like a foreign
  // one. An Origin header with an empty value is accepted, as AcceptedVariantsGetTheExact101Reply
  // shows.
  add("Origin null", [](HandshakeRequest& r) { r.origin = "null"; }, 403, "Forbidden", "");
  add("no key", [](HandshakeRequest& r) { r.key.reset(); }, 400, "Bad Request", badKey);
  // Correct Base64, but of 15 bytes: it fails on the decoded length alone.
  add("short key", [](HandshakeRequest& r) { r.key = base64("fifteen bytes!!"); }, 400, "Bad Request", badKey);
  // 24 characters ending in "==", the shape of a real key, so a check of length and padding alone
  // would let it through.
  add("key not Base64", [](HandshakeRequest& r) { r.key = "not base64 at all!!!!!=="; }, 400, "Bad Request",
      badKey);
  // 22 characters without the "==" that the Base64 form of 16 bytes ends in; the padding is
  // required.
  add("key unpadded", [](HandshakeRequest& r) { r.key = "dGhlIHNhbXBsZSBub25jZQ"; }, 400, "Bad Request", badKey);
  // The first failing check decides.
  add("POST without Connection", [](HandshakeRequest& r) { r.method = "POST"; r.connection.reset(); }, 400,
      "Bad Request", noUpgradeToken);
  // The method is checked before the version and the origin: the answer is 405, not 400 or 403.
  // The row above shows that the Connection header is checked before the method.
  add("POST with Origin and bad version",
      [](HandshakeRequest& r) {
        r.method = "POST";
        r.origin = "http://example.com";
        r.wsVersion = "12";
      },
      405, "Method Not Allowed", notGet);
  // The origin is checked before the key, so the answer is 403 and not 400.
  add("Origin and bad key", [](HandshakeRequest& r) { r.origin = "x"; r.key = "abc"; }, 403, "Forbidden", "");
  // What an ordinary page request looks like. All four handshake headers are missing, and the log
  // names the first one checked, Connection.
  add("plain GET", [](HandshakeRequest& r) {
        r.connection.reset();
        r.upgrade.reset();
        r.wsVersion.reset();
        r.key.reset();
      }, 400, "Bad Request", noUpgradeToken);
  return cases;
}

TEST_F(Handshake, RefusalsAnswerWithTheirStatusAndLogOneLine) {
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.name);
    // Taken before the request is sent; taken later, it could already include the line under test.
    std::size_t before = server->stderrLineCount();
    auto r = exchange(server->port(), renderRequest(c.request));
    ASSERT_TRUE(r);
    expectPlainText(*r, c.status, c.body);
    EXPECT_EQ(r->header("Sec-Websocket-Version"), "13");
    // Contains compares the names exactly, so this also fixes the spelling, with a small s in
    // "Websocket".
    EXPECT_THAT(r->headerNames(), ::testing::Contains("Sec-Websocket-Version"));
    // The reply and the log line travel separately, so the line may come after the reply. Any line
    // past the index ends the wait.
    ASSERT_TRUE(server->waitForStderrLine([](std::string_view) { return true; }, milliseconds(2000), before));
    // Gives a second line time to arrive; without the pause the count of one could pass too early.
    std::this_thread::sleep_for(kQuiet);
    std::vector<std::string> logged = logSince(*server, before);
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
    if (c.logged.empty()) {
      EXPECT_THAT(logged[0], HasSubstr("origin"));
    } else {
      EXPECT_EQ(logged[0], c.logged);
    }
  }
}

// Failed handshakes give their address slot back at once.
TEST_F(Handshake, RefusalsTakeNoSlot) {
  startServer({"--max-per-ip", "2"});
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  // Five refusals against a limit of two: if each kept its slot, the third would be answered with
  // 429 instead of 403.
  for (int i = 0; i < 5; ++i) {
    HandshakeRequest request;
    request.origin = "http://example.com";
    auto r = exchange(server->port(), renderRequest(request));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  // This client stays connected while the next one joins, so both slots must be free after the
  // refusals.
  auto a = WsClient::connect(server->port(), "/ws");
  ASSERT_TRUE(a) << a.error().message();
  auto b = WsClient::connect(server->port(), "/ws");
  ASSERT_TRUE(b) << b.error().message();
}

TEST_F(Handshake, AcceptedVariantsGetTheExact101Reply) {
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  struct Case {
    std::string name;
    HandshakeRequest request;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change) {
    HandshakeRequest r;
    change(r);
    cases.push_back(Case{std::move(name), r});
  };
  add("ordinary", [](HandshakeRequest&) {});
  add("empty Origin", [](HandshakeRequest& r) { r.origin = ""; });
  // The wanted token may stand anywhere in a comma-separated list, and the other tokens are
  // ignored; for the version, 13 beside 8 is enough.
  add("token lists", [](HandshakeRequest& r) {
    r.connection = "keep-alive, Upgrade";
    r.upgrade = "foo, WebSocket";
    r.wsVersion = "8, 13";
  });
  // Tokens are compared without regard to case, and blanks and tabs around them don't count.
  add("case and blanks", [](HandshakeRequest& r) {
    r.connection = " keep-alive ,\tUPGRADE ";
    r.upgrade = "WEBSOCKET";
  });
  // A second 16-byte key shows that the accept value is computed from the key received.
  add("another key", [](HandshakeRequest& r) { r.key = base64("0123456789abcdef"); });
  add("with room and alias", [](HandshakeRequest& r) { r.target = "/ws?room=dev&alias=ann"; });
  add("extra header", [](HandshakeRequest& r) { r.extraHeaders = "X-Other: 1\r\n"; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = server->stderrLineCount();
    auto client = RawClient::connect(server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(renderRequest(c.request)));
    auto r = client->readResponse();
    ASSERT_TRUE(r) << r.error().message();
    // Compares the whole head, so an added header, another order or another spelling fails. The
    // key is read without a check, so a new case here must not reset it.
    EXPECT_EQ(r->head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptFor(*c.request.key) + "\r\n\r\n");
    // No frame follows the handshake unasked, and the wait also gives an unwanted log line time to
    // appear before the count below.
    EXPECT_TRUE(client->quietFor(milliseconds(200)));
    EXPECT_EQ(server->stderrLineCount(), before);
  }
  // The expected replies above come from acceptFor itself, so it is held against a known pair of
  // key and accept value here.
  EXPECT_EQ(acceptFor(kSampleKey), kSampleAccept);
}

TEST_F(Handshake, DataBehindTheRequestClosesWithoutReply) {
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  std::size_t before = server->stderrLineCount();
  auto client = RawClient::connect(server->port());
  ASSERT_TRUE(client);
  // Request and frame go out in one write, so the frame is sent before any 101 could have been
  // read.
  ASSERT_TRUE(client->send(renderRequest(HandshakeRequest{}) + clientFrame(kText, "hi")));
  auto rest = client->readUntilClosed();
  ASSERT_TRUE(rest) << rest.error().message();
  // Nothing at all is sent back, neither a 101 nor an error reply; the log line is the one trace
  // of the reason.
  EXPECT_EQ(*rest, "");
  ASSERT_TRUE(server->waitForStderrLine([](std::string_view) { return true; }, milliseconds(2000), before));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(logSince(*server, before),
            std::vector<std::string>{"websocket: client sent data before handshake is complete"});
}

TEST_F(PipeMode, RefusedWithNoPipesBeforeAnyHandshakeCheck) {
  startServer({"--no-pipes"});
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  const std::string text = "this server doesn't accept pipe mode (it was started with --no-pipes)";
  std::size_t before = server->stderrLineCount();

  HandshakeRequest ws;
  ws.target = "/ws?room=dev&mode=pipe";
  // Has none of the handshake headers and would otherwise get 400 "Bad Request". Getting the pipe
  // text shows that the mode is looked at first.
  HandshakeRequest plain = ws;
  plain.connection.reset();
  plain.upgrade.reset();
  plain.wsVersion.reset();
  plain.key.reset();
  HandshakeRequest firstWins = ws;
  // When mode is given twice, the first value counts. The reverse order, chat and then pipe, is
  // admitted further down.
  firstWins.target = "/ws?mode=pipe&mode=chat";
  HandshakeRequest encoded = ws;
  // %70 is the letter p, so the value must be percent-decoded before it is compared.
  encoded.target = "/ws?mode=%70ipe";
  for (const HandshakeRequest& request : {ws, plain, firstWins, encoded}) {
    SCOPED_TRACE(request.target);
    auto r = exchange(server->port(), renderRequest(request));
    ASSERT_TRUE(r);
    expectPlainText(*r, 403, text);
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(server->stderrLineCount(), before) << "pipe refusals log nothing";

  // Both the name and the value must match exactly, case included; these clients are let in even
  // with --no-pipes.
  for (const std::string target : {"/ws?mode=Pipe", "/ws?mode=PIPE", "/ws?mode=pipes", "/ws?mode=chat&mode=pipe",
                                    "/ws?Mode=pipe"}) {
    SCOPED_TRACE(target);
    auto client = WsClient::connect(server->port(), target);
    EXPECT_TRUE(client) << client.error().message();
  }
}

TEST_F(PipeMode, ServedWithoutNoPipes) {
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  auto pipe = WsClient::connect(server->port(), "/ws?room=p&alias=make&mode=pipe");
  ASSERT_TRUE(pipe) << pipe.error().message();
  auto reader = WsClient::connect(server->port(), "/ws?room=p&alias=r");
  ASSERT_TRUE(reader) << reader.error().message();
  // Sent once the reader has joined, so that it is in the room when the message is relayed.
  ASSERT_TRUE((*pipe)->sendText("build ok"));
  WsEvent e = (*reader)->read(milliseconds(5000));
  EXPECT_EQ(e.kind, WsEvent::Kind::message);
  EXPECT_EQ(e.data, "make: build ok");
}

// A pipe-mode refusal comes before admission: it neither takes a slot nor is
// refused for want of one.
TEST_F(PipeMode, RefusedPipeRequestTakesNoSlot) {
  startServer({"--no-pipes", "--max-per-ip", "1"});
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  const std::string text = "this server doesn't accept pipe mode (it was started with --no-pipes)";
  HandshakeRequest pipe;
  pipe.target = "/ws?mode=pipe";

  RawClient held;  // stays open after its refusal
  // Holding this connection open matters: if the refusal had taken the single slot, the member
  // below couldn't get in.
  auto r = exchange(server->port(), renderRequest(pipe), &held);
  ASSERT_TRUE(r);
  expectPlainText(*r, 403, text);
  auto member = WsClient::connect(server->port(), "/ws");
  ASSERT_TRUE(member) << member.error().message();

  // The one slot is taken now; a pipe request is still refused as pipe mode.
  r = exchange(server->port(), renderRequest(pipe));
  ASSERT_TRUE(r);
  expectPlainText(*r, 403, text);
}

TEST_F(AddressLimit, EleventhConnectionIsRefusedUntilOneEnds) {
  // Started without options, so this tests the default limit of ten.
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  // Owns the clients, which keeps their connections open and their slots taken for the rest of the
  // test.
  std::vector<std::unique_ptr<WsClient>> members;
  for (int i = 0; i < 10; ++i) {
    auto client = WsClient::connect(server->port(), "/ws?room=limit&alias=m" + std::to_string(i));
    ASSERT_TRUE(client) << "connection " << i << ": " << client.error().message();
    members.push_back(std::move(*client));
  }
  std::size_t before = server->stderrLineCount();
  // The second request lacks the Connection and Upgrade headers and would fail the handshake with
  // 400. It gets 429 as well, so the limit is checked before the handshake.
  for (const HandshakeRequest& request : {HandshakeRequest{}, [] {
         HandshakeRequest plain;
         plain.connection.reset();
         plain.upgrade.reset();
         return plain;
       }()}) {
    auto r = exchange(server->port(), renderRequest(request));
    ASSERT_TRUE(r);
    expectPlainText(*r, 429, "too many connections from your address");
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(server->stderrLineCount(), before) << "admission refusals log nothing";

  // Another loopback address has slots of its own.
  {
    auto other = RawClient::connect(server->port(), RawOptions{0, "127.0.0.2"});
    ASSERT_TRUE(other) << other.error().message();
    auto r = other->upgrade("/ws?room=limit");
    EXPECT_TRUE(r) << r.error().message();
  }

  // The ten still talk to each other.
  ASSERT_TRUE(members[0]->sendText("still here"));
  WsEvent e = members[9]->read(milliseconds(5000));
  EXPECT_EQ(e.data, "m0: still here");

  ASSERT_TRUE(members[3]->close());
  // The closed client leaves the list, so nine remain. Later members move down by one, so indexes
  // used after this point no longer match the aliases.
  members.erase(members.begin() + 3);
  bool admitted = false;
  // The server gives the slot back when it has seen the connection end, which may be a little
  // after close returns. Up to 40 tries with 50 ms between them allow about two seconds.
  for (int attempt = 0; attempt < 40 && !admitted; ++attempt) {
    auto client = WsClient::connect(server->port(), "/ws?room=limit");
    if (client) {
      admitted = true;
      // The new member must stay connected: it fills the tenth slot again, which the last check
      // depends on.
      members.push_back(std::move(*client));
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  EXPECT_TRUE(admitted) << "a closed connection frees its slot";
  // One connection ended and one came in, so the limit is reached again. If more than one slot had
  // come back, this request would be admitted.
  auto r = exchange(server->port(), renderRequest(HandshakeRequest{}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
}

TEST_F(AddressLimit, ZeroMeansNoLimit) {
  startServer({"--max-per-ip", "0"});
  ASSERT_TRUE(server_);
  ServerProcess* server = server_.get();
  std::vector<std::unique_ptr<WsClient>> members;
  // 30 members are three times the default limit, so falling back to the default would fail at the
  // eleventh.
  for (int i = 0; i < 30; ++i) {
    auto client = WsClient::connect(server->port(), "/ws?room=many&alias=m" + std::to_string(i));
    ASSERT_TRUE(client) << "connection " << i << ": " << client.error().message();
    members.push_back(std::move(*client));
  }
  ASSERT_TRUE(members[29]->sendText("hello"));
  // Reads from all members but the sender, m29. The message must be the first event each of them
  // sees, so joins are not announced to the room as messages.
  for (int i = 0; i < 29; ++i) {
    WsEvent e = members[static_cast<std::size_t>(i)]->read(milliseconds(5000));
    EXPECT_EQ(e.data, "m29: hello") << "member " << i << ": " << e.error;
  }
}

}  // namespace
}  // namespace quorvel::test

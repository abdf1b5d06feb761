/*
 * Checks the server side of the WebSocket handshake: which upgrade requests are accepted, which
 * are refused and with what answer. Table cases begin with a request that passes, spoil or vary it
 * through small header edits, and hand it to checkHandshake, which yields either the accept value
 * or a refusal. Further tests pin the accept value to a known key and answer, and the switching
 * reply byte for byte.
 */
#include "ws/upgrade.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::ws {
namespace {

// 16 bytes take 22 Base64 symbols plus two '=', so a well-formed key such as this one has 24
// characters.
constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// These texts are compared exactly, down to the differing capitals of 'Sec-Websocket-Version' and
// 'Sec-WebSocket-Key'.
constexpr std::string_view connectionText =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
constexpr std::string_view upgradeText =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
constexpr std::string_view methodText =
    "websocket: the client is not using the websocket protocol: request method is not GET";
constexpr std::string_view versionText =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
constexpr std::string_view originText = "websocket: request origin not allowed";
constexpr std::string_view keyText =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";

// Carries no Origin header, so the origin check has nothing to refuse until a case adds one.
// Dropping Connection, Upgrade, the version or the key each leads to a refusal in the table.
RequestHead goodRequest() {
  RequestHead r;
  r.method = "GET";
  r.target = "/ws?room=dev";
  r.headers = {{"Host", "localhost:7347"},
               {"Connection", "Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", std::string(sampleKey)}};
  return r;
}

// Drops every header of that name, not just the first. The match has to ignore case: goodRequest
// writes "Sec-WebSocket-Version" while some cases set "Sec-Websocket-Version", and a leftover 13
// would defeat the "version 8" case.
void removeHeader(RequestHead& r, std::string_view name) {
  std::erase_if(r.headers, [&](const auto& h) { return equalFold(h.first, name); });
}

// Leaves exactly one header of this name, moved to the end of the list. Cases that need a repeated
// header append the second one to r.headers themselves.
void setHeader(RequestHead& r, std::string_view name, std::string value) {
  removeHeader(r, name);
  r.headers.emplace_back(std::string(name), std::move(value));
}

struct Expect {
  int status;
  std::string_view phrase;
  std::string_view text;
};
const Expect badConnection{400, "Bad Request", connectionText};
const Expect badUpgrade{400, "Bad Request", upgradeText};
const Expect badMethod{405, "Method Not Allowed", methodText};
const Expect badVersion{400, "Bad Request", versionText};
const Expect badOrigin{403, "Forbidden", originText};
const Expect badKey{400, "Bad Request", keyText};

struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; sampleKey is usable
  // there because it is a namespace constant.
  void (*change)(RequestHead&);
  std::optional<Expect> refusal;  // nullopt: accepted
};

// Cases with two faults fix the order of the checks: Connection before method, method before
// version, version before origin, origin before key. The bad keys show that length alone does not
// decide: the 17-byte key also has 24 characters, but one '=' instead of two, while the 15-byte
// key has 20 and no padding.
const Case cases[] = {
    {"plain request", [](RequestHead&) {}, std::nullopt},
    {"no Connection", [](RequestHead& r) { removeHeader(r, "Connection"); }, badConnection},
    {"Connection without upgrade", [](RequestHead& r) { setHeader(r, "Connection", "keep-alive"); },
     badConnection},
    {"Connection token prefix only", [](RequestHead& r) { setHeader(r, "Connection", "upgrades"); },
     badConnection},
    {"Connection token list", [](RequestHead& r) { setHeader(r, "connection", "keep-alive, Upgrade"); },
     std::nullopt},
    {"Connection spaces and tabs", [](RequestHead& r) { setHeader(r, "Connection", "close,\t UPGRADE\t"); },
     std::nullopt},
    {"Connection in a second value",
     [](RequestHead& r) {
       // Connection tokens count across repeated headers, unlike Origin and the key, where the
       // first value decides.
       setHeader(r, "Connection", "keep-alive");
       r.headers.emplace_back("CONNECTION", "upgrade");
     },
     std::nullopt},
    {"no Upgrade", [](RequestHead& r) { removeHeader(r, "Upgrade"); }, badUpgrade},
    {"Upgrade other protocol", [](RequestHead& r) { setHeader(r, "Upgrade", "h2c"); }, badUpgrade},
    {"Upgrade token list", [](RequestHead& r) { setHeader(r, "Upgrade", "h2c, WebSocket"); }, std::nullopt},
    {"POST", [](RequestHead& r) { r.method = "POST"; }, badMethod},
    {"lower-case get", [](RequestHead& r) { r.method = "get"; }, badMethod},
    {"POST without Connection is judged on Connection first",
     [](RequestHead& r) {
       r.method = "POST";
       removeHeader(r, "Connection");
     },
     badConnection},
    {"no version", [](RequestHead& r) { removeHeader(r, "Sec-WebSocket-Version"); }, badVersion},
    {"version 8", [](RequestHead& r) { setHeader(r, "Sec-Websocket-Version", "8"); }, badVersion},
    {"version list", [](RequestHead& r) { setHeader(r, "Sec-Websocket-Version", "8, 13"); }, std::nullopt},
    {"method before version",
     [](RequestHead& r) {
       r.method = "PUT";
       removeHeader(r, "Sec-WebSocket-Version");
     },
     badMethod},
    {"origin", [](RequestHead& r) { setHeader(r, "Origin", "http://example.com"); }, badOrigin},
    {"origin null", [](RequestHead& r) { setHeader(r, "Origin", "null"); }, badOrigin},
    {"empty origin", [](RequestHead& r) { setHeader(r, "Origin", ""); }, std::nullopt},
    {"empty first origin",
     [](RequestHead& r) {
       // An empty Origin passes like an absent one, and the filled second one is not consulted;
       // judging it would give 403.
       setHeader(r, "Origin", "");
       r.headers.emplace_back("Origin", "http://example.com");
     },
     std::nullopt},
    {"version before origin",
     [](RequestHead& r) {
       setHeader(r, "Origin", "http://example.com");
       setHeader(r, "Sec-Websocket-Version", "12");
     },
     badVersion},
    {"origin before key",
     [](RequestHead& r) {
       setHeader(r, "Origin", "http://example.com");
       removeHeader(r, "Sec-WebSocket-Key");
     },
     badOrigin},
    {"no key", [](RequestHead& r) { removeHeader(r, "Sec-WebSocket-Key"); }, badKey},
    {"empty key", [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", ""); }, badKey},
    {"key without padding",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"); }, badKey},
    {"key with short padding",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ="); }, badKey},
    {"key of 15 bytes",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"); }, badKey},
    {"key of 17 bytes",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ0="); }, badKey},
    {"key in URL alphabet",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j-_=="); }, badKey},
    {"key with a space",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZ Bub25jZQ=="); }, badKey},
    {"key with + and /",
     [](RequestHead& r) { setHeader(r, "Sec-WebSocket-Key", "++++////AAAAAAAAAAAAAA=="); }, std::nullopt},
    {"only the first key counts",
     [](RequestHead& r) {
       // The second key is valid, so a check that accepted any good key would wrongly pass this
       // request.
       setHeader(r, "Sec-WebSocket-Key", "bad");
       r.headers.emplace_back("Sec-WebSocket-Key", std::string(sampleKey));
     },
     badKey},
};

TEST(Handshake, Table) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit carries over into the next.
    RequestHead request = goodRequest();
    c.change(request);
    auto result = checkHandshake(request);
    if (!c.refusal) {
      // A failed ASSERT ends the whole test, leaving later cases unrun, whereas EXPECT goes on.
      // The refusal's text is only fetched when the assertion fails, so the std::get does not
      // throw on an accepted request.
      ASSERT_TRUE(std::holds_alternative<std::string>(result))
          << std::get<HandshakeRefusal>(result).logText;
      EXPECT_EQ(std::get<std::string>(result), acceptValue(request.get("Sec-WebSocket-Key")));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HandshakeRefusal>(result));
    const auto& refusal = std::get<HandshakeRefusal>(result);
    EXPECT_EQ(refusal.status, c.refusal->status);
    EXPECT_EQ(refusal.reasonPhrase, c.refusal->phrase);
    EXPECT_EQ(refusal.logText, c.refusal->text);
  }
}

// The table computes its expected value with acceptValue itself and would miss an error there;
// this fixed pair catches it.
TEST(Handshake, AcceptValueOfTheRfcSample) {
  EXPECT_EQ(acceptValue(sampleKey), sampleAccept);
  auto result = checkHandshake(goodRequest());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), sampleAccept);
}

// Compares the entire reply, so header order, line ends and the closing blank line all matter.
TEST(Handshake, SwitchingProtocolsReply) {
  EXPECT_EQ(switchingProtocolsReply(sampleAccept),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

}  // namespace
}  // namespace quorvel::ws

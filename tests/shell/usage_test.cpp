#include "shell/usage.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

// Written out by hand, line by line, so that any drift in the generated text shows.
const char* const kHelp =
    "quorvel-server: the server for quorvel, a terminal chat\n"
    "\n"
    "Usage:\n"
    "  quorvel-server [flags]\n"
    "\n"
    "Flags:\n"
    "  --addr     address to listen on, host:port (empty host = all interfaces)\n"
    "             default: :7347\n"
    "  --max-per-ip max simultaneous connections from one IP address (0 = no limit, e.g. behind a company NAT)\n"
    "             default: 10\n"
    "  --no-pipes refuse clients in pipe mode (command | quorvel), e.g. to keep build logs out\n"
    "             default: off\n"
    "  --no-tls   serve plain ws:// without encryption (for testing)\n"
    "             default: off\n"
    "  --tls-cert certificate file (PEM), e.g. Let's Encrypt's fullchain.pem; default: self-signed\n"
    "  --tls-key  private key file (PEM) for --tls-cert, e.g. privkey.pem\n"
    "  --version  print the version and exit\n"
    "             default: off\n"
    "\n"
    "Rooms live in memory: joining a room that doesn't exist creates it, and it\n"
    "disappears when the last member leaves. The \"local\" room is the exception: it\n"
    "starts with the server and exists as long as the server runs. Anyone who\n"
    "connects without choosing a room lands there.\n"
    "\n"
    "Messages larger than 1 MB are refused and that connection is closed. Each\n"
    "connection may send 5 messages a second (bursts of 20) and 256 KB a second;\n"
    "above that the server reads it more slowly, so senders are slowed down, not cut\n"
    "off. Each IP may hold --max-per-ip connections; use 0 behind a company NAT.\n"
    "\n"
    "Traffic is encrypted with TLS by default. On first start the server creates\n"
    "a self-signed certificate in ~/.config/quorvel/ and prints its fingerprint\n"
    "on every start. Clients trust it the first time they connect and refuse a\n"
    "different one afterwards, like SSH. Share the fingerprint so people can\n"
    "check it. --no-tls serves plain ws:// (testing only).\n"
    "\n"
    "With a real certificate (Let's Encrypt, your company's CA), pass it with\n"
    "--tls-cert and --tls-key. Clients that trust that authority verify it like\n"
    "a browser, with no pinning, so renewals just work. The files are reloaded\n"
    "when they change, so certbot renewals need no restart.\n"
    "\n"
    "Examples:\n"
    "  quorvel-server                       listen on port 7347, all interfaces\n"
    "  quorvel-server --addr :9000          listen on port 9000\n"
    "  quorvel-server --addr 10.0.0.5:7347  listen only on the internal network\n"
    "  quorvel-server --tls-cert /etc/letsencrypt/live/example.com/fullchain.pem \\\n"
    "                 --tls-key  /etc/letsencrypt/live/example.com/privkey.pem\n";

TEST(UsageTest, HelpTextIsExact) { EXPECT_EQ(usage(), kHelp); }

TEST(UsageTest, DefaultLinesFollowTheDefaultText) {
  // A generic set shows how the padding and "default:" rules behave beyond the
  // server's own options: "true" is shown as is, empty gives no second line.
  bool on = true;
  bool off = false;
  std::int64_t count = -3;
  std::string empty;
  std::string word = "x y";
  FlagSet flags;
  flags.boolVar(on, "b", "on switch");
  flags.boolVar(off, "a", "off switch");
  flags.int64Var(count, "n", "count");
  flags.stringVar(empty, "e", "nothing");
  flags.stringVar(word, "long-name-here", "word");
  const std::string text = helpText(flags);
  const std::string blocks =
      "  --a        off switch\n"
      "             default: off\n"
      "  --b        on switch\n"
      "             default: true\n"
      "  --e        nothing\n"
      "  --long-name-here word\n"
      "             default: x y\n"
      "  --n        count\n"
      "             default: -3\n";
  EXPECT_NE(text.find("Flags:\n" + blocks + "\nRooms live"), std::string::npos) << text;
}

TEST(UsageTest, DefaultTextIsTakenAtDefinition) {
  std::int64_t limit = 10;
  FlagSet flags;
  flags.int64Var(limit, "max-per-ip", "h");
  ASSERT_EQ(flags.parse({"--max-per-ip", "3"}), FlagSet::Outcome::parsed);
  EXPECT_EQ(limit, 3);
  EXPECT_EQ(flags.flags().at("max-per-ip").defaultText, "10");
  EXPECT_NE(helpText(flags).find("default: 10\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::shell

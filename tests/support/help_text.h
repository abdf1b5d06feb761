#pragma once
#include <string_view>

namespace quorvel::test {

// Everything of the help text but its last two lines, which name an example
// certificate directory of the implementer's choosing.
inline constexpr std::string_view kHelpHead =
    "quorvel-server: the server for quorvel, a terminal chat\n"
    "\n"
    "Usage:\n"
    "  quorvel-server [flags]\n"
    "\n"
    "Flags:\n"
    "  --addr     address to listen on, host:port (empty host = all interfaces)\n"
    "             default: :7347\n"
    "  --admin-addr address for plain-HTTP /metrics, /healthz and /readyz, host:port (keep it private); default: off\n"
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
    "  quorvel-server --addr 10.0.0.5:7347  listen only on the internal network\n";

}  // namespace quorvel::test

#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::bench {

// Everything a run of the load generator is told on its command line.
struct Options {
  std::string scenario;            // fanout, idle, churn or crowd
  std::string host = "127.0.0.1";  // the server under test (IPv4 literal)
  uint16_t port = 7347;
  bool tls = false;
  bool rawTls = false;             // churn only: TLS handshakes without WebSocket
  uint32_t clients = 200;          // fanout and idle: connections
  uint32_t rooms = 1;              // clients are spread over rooms r0, r1, ... round-robin
  double rate = 4;                 // fanout: messages per second per client
  uint32_t size = 32;              // fanout and churn: message bytes
  double duration = 10;            // seconds of sending (fanout) or cycling (churn)
  uint32_t sources = 16;           // source addresses 127.0.0.2 and up
  uint32_t concurrency = 64;       // churn: cycles in flight; others: connects in flight
  uint32_t observers = 1;          // churn: members that receive every churner's message
  double settle = 0.5;             // seconds between connecting and measuring
  pid_t serverPid = 0;             // whose CPU and RSS to read (0 = don't)
  std::vector<uint16_t> alsoPorts; // more servers: client i connects to the i mod n-th port
  std::vector<pid_t> alsoPids;     // more processes whose CPU counts as the server's
  std::string label;               // copied into the report
  // crowd: this process's share of one big room (bench/million.py drives it).
  std::string room = "million";    // the room every member enters
  uint32_t firstId = 0;            // member ids firstId .. firstId + clients - 1
  uint32_t senders = 4;            // members 0 .. senders-1 of the whole crowd may send
  uint32_t perSource = 64;         // members per source address (127.1.0.1 and up)
  double connectRate = 0;          // connects per second at most (0 = only --concurrency)
};

// Parses "--name value" pairs (and the switches --tls, --raw-tls). Fails with a
// message naming the bad option; "--help" fails with the usage text.
Result<Options> parseOptions(int argc, char** argv);

}  // namespace quorvel::bench

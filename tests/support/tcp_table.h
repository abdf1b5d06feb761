#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::test {

// One row of the kernel's TCP socket table (/proc/net/tcp and tcp6).
struct TcpEntry {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  int state = 0;  // kernel TCP state number: 1 established, 10 listening
  unsigned long inode = 0;
};

inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

// Every IPv4 and IPv6 TCP socket of this network namespace; empty when the
// tables can't be read.
std::vector<TcpEntry> tcpTable();

// Ports that process pid listens on, found through its descriptors' inodes.
std::vector<std::uint16_t> listeningPortsOf(pid_t pid);

// True while a socket with this local and remote port is in the established
// state (for watching the server's side of one of our connections).
bool establishedConnection(std::uint16_t localPort, std::uint16_t remotePort);

// The kernel TCP state of the socket with this local and remote port, in any
// state (4 is FIN-WAIT-1); nullopt when there is none.
std::optional<int> connectionState(std::uint16_t localPort, std::uint16_t remotePort);

}  // namespace quorvel::test

#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace quorvel::wire {

// How a connection is made, beyond where to.
struct DialOptions {
  // The local address to connect from (IPv4); the port is still chosen at connect time, per
  // destination, so one source address serves far more connections than binding a port would.
  std::optional<in_addr> source;
  int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0 keeps the system's default
};

// A non-blocking TCP socket (TCP_NODELAY, close-on-exec) whose connect to `address` has
// started: the descriptor, or -errno when the system refused at once.
int dial(const sockaddr* address, socklen_t length, const DialOptions& options = {});

// Whether the connect on `fd` has finished: nullopt while it is in progress, else 0 when
// connected or the errno that ended it. Never waits.
std::optional<int> dialOutcome(int fd);

}  // namespace quorvel::wire

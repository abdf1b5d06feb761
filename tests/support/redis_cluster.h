#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::test {

// A Redis Cluster of the test's own: three masters with a replica each, from redis-server on
// free loopback ports, without persistence, with a short node timeout so that a replica
// takes over about two seconds after its master stops answering; launch() returns once every
// replica has synced with its master. The destructor kills every node and removes their files.
class RedisCluster {
 public:
  static constexpr std::chrono::milliseconds nodeTimeout{1000};

  static Result<std::unique_ptr<RedisCluster>> launch();
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // A --redis value naming two of the nodes.
  std::string seeds() const;
  // Runs one command on the node at `port` (as RedisProcess::command).
  Result<std::string> command(std::uint16_t port, const std::vector<std::string>& args) const;
  // The port of the master that serves `slot`, as that node's view says (CLUSTER SLOTS).
  Result<std::uint16_t> masterOf(std::uint16_t slot) const;
  // The masters' ports.
  Result<std::vector<std::uint16_t>> masters() const;
  // Moves `slot` (it holds no keys) from its master to the master at `to`.
  Result<void> moveSlot(std::uint16_t slot, std::uint16_t to);
  // Waits until every live node says the cluster is ok and `slot` is served by a master other
  // than `notBy` (0: any).
  Result<void> waitServed(std::uint16_t slot, std::uint16_t notBy, std::chrono::milliseconds timeout);
  void kill(std::uint16_t port);    // SIGKILL
  void pause(std::uint16_t port);   // SIGSTOP
  void resume(std::uint16_t port);  // SIGCONT

 private:
  RedisCluster() = default;
  struct Node {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::uint16_t busPort = 0;  // the cluster bus
    bool paused = false;
    bool live() const { return pid > 0 && !paused; }
  };
  Result<void> startNode(Node& node);
  Node* node(std::uint16_t port);
  std::vector<Node> nodes_;
  std::string dir_;
};

}  // namespace quorvel::test

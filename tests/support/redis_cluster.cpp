/*
 * Runs a six-node Redis Cluster for one test and lets the test break it on purpose. launch()
 * spawns the nodes in one temporary directory, joins them through redis-cli and returns once the
 * slots are served and the replicas have synced. Slot lookups ask the live nodes in turn until one
 * answers, and moveSlot() and waitServed() build on them. A Node's pid and paused flag decide
 * whether it is asked, so signals should go through kill(), pause() and resume() to keep both up
 * to date.
 */
#include "support/redis_cluster.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/redis_node.h"
#include "support/server_process.h"

extern char** environ;

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `args` to completion; its exit status, or -1.
int runToCompletion(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<std::unique_ptr<RedisCluster>> RedisCluster::launch() {
  std::unique_ptr<RedisCluster> cluster(new RedisCluster());
  char pattern[] = "/tmp/quorvel-cluster-XXXXXX";
  if (!::mkdtemp(pattern)) return Error("can't make a directory for the cluster");
  cluster->dir_ = pattern;
  for (int i = 0; i < 6; ++i) {
    auto port = freeLoopbackPort();
    auto bus = freeLoopbackPort();
    if (!port) return port.error();
    // Each probe socket is closed before the next one opens, so the system may hand out the same
    // number twice, and a node can't use one port for clients and bus.
    if (!bus || *bus == *port) return Error("no free port for a cluster bus");
    cluster->nodes_.push_back(Node{-1, *port, *bus});
    // The node is stored before it starts, so on a failure the destructor still kills those
    // already up; the failed one keeps pid -1 and is passed over.
    if (auto started = cluster->startNode(cluster->nodes_.back()); !started) return started.error();
  }
  // redis-cli waits for the nodes to meet without end: bounded here.
  std::vector<std::string> create = {"timeout", "30", "redis-cli", "--cluster", "create"};
  for (auto& n : cluster->nodes_) create.push_back("127.0.0.1:" + std::to_string(n.port));
  for (std::string a : {"--cluster-replicas", "1", "--cluster-yes"}) create.push_back(a);
  // timeout exits with 124 when the 30 s run out, so a hang and a refusal by redis-cli both show
  // up as non-zero here.
  if (runToCompletion(create) != 0) return Error("redis-cli --cluster create failed");
  // One slot from each master's share: redis-cli splits the 16384 slots in three, so 0, 8000 and
  // 16383 fall into 0-5460, 5461-10922 and 10923-16383.
  for (std::uint16_t slot : {0, 8000, 16383})
    if (auto ok = cluster->waitServed(slot, 0, std::chrono::seconds(20)); !ok) return ok.error();
  // A replica that never finished its first sync refuses to take over ("disconnected from
  // master for longer than allowed"): every replica has its master's data before a test starts.
  for (auto deadline = Clock::now() + std::chrono::seconds(20);; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    int synced = 0;
    for (auto& n : cluster->nodes_) {
      auto info = cluster->command(n.port, {"INFO", "replication"});
      synced += info && info->find("role:slave") != std::string::npos &&
                info->find("master_link_status:up") != std::string::npos;
    }
    // Three synced replicas among six nodes end the wait, as 3 * 2 == 6. A node that doesn't
    // answer INFO counts as not synced.
    if (synced * 2 == static_cast<int>(cluster->nodes_.size())) break;
    if (Clock::now() > deadline) return Error("the cluster's replicas did not sync with their masters");
  }
  return cluster;
}

Result<void> RedisCluster::startNode(Node& node) {
  const std::string port = std::to_string(node.port);
  // All nodes share dir_, so the port in the config file name keeps them from claiming the same
  // file. The bus port is given outright because Redis would otherwise take the client port plus
  // 10000, which for 60000 would be 70000, above the highest port, 65535.
  auto pid = startRedisServer(node.port, {"--dir", dir_, "--cluster-enabled", "yes", "--cluster-config-file",
                                          "nodes-" + port + ".conf", "--cluster-port", std::to_string(node.busPort),
                                          "--cluster-node-timeout", std::to_string(nodeTimeout.count()),
                                          // A replica's first sync starts at once, not after Redis's 5 s wait.
                                          "--repl-diskless-sync-delay", "0"});
  if (!pid) return pid.error();
  node.pid = *pid;
  return {};
}

RedisCluster::~RedisCluster() {
  // The nodes must be gone before the directory is, as a running one could still write its config
  // file there.
  for (auto& n : nodes_) killRedisServer(n.pid);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string RedisCluster::seeds() const {
  return "127.0.0.1:" + std::to_string(nodes_[0].port) + ",127.0.0.1:" + std::to_string(nodes_[1].port);
}

RedisCluster::Node* RedisCluster::node(std::uint16_t port) {
  for (auto& n : nodes_)
    if (n.port == port) return &n;
  return nullptr;
}

Result<std::string> RedisCluster::command(std::uint16_t port, const std::vector<std::string>& args) const {
  return redisCommandAt(port, args);
}

// Every live node's CLUSTER SLOTS, first answer wins.
static Result<std::vector<std::pair<std::pair<long long, long long>, std::uint16_t>>> slotsOf(
    const std::vector<std::uint16_t>& ports) {
  for (std::uint16_t port : ports) {
    std::vector<std::pair<std::pair<long long, long long>, std::uint16_t>> out;
    auto asked = askRedis(port, {"CLUSTER", "SLOTS"}, "", [&](const redisReply& reply) {
      if (reply.type != REDIS_REPLY_ARRAY) return;
      for (std::size_t i = 0; i < reply.elements; ++i) {
        const redisReply* r = reply.element[i];
        if (r->elements < 3) continue;
        out.push_back({{r->element[0]->integer, r->element[1]->integer},
                       static_cast<std::uint16_t>(r->element[2]->element[1]->integer)});
      }
    });
    if (asked) return out;
  }
  return Error("no node answered CLUSTER SLOTS");
}

Result<std::uint16_t> RedisCluster::masterOf(std::uint16_t slot) const {
  std::vector<std::uint16_t> ports;
  for (auto& n : nodes_)
    if (n.live()) ports.push_back(n.port);
  auto ranges = slotsOf(ports);
  if (!ranges) return ranges.error();
  for (auto& [range, port] : *ranges)
    if (range.first <= slot && slot <= range.second) return port;
  return Error("slot " + std::to_string(slot) + " is not served");
}

Result<std::vector<std::uint16_t>> RedisCluster::masters() const {
  std::vector<std::uint16_t> ports;
  for (auto& n : nodes_)
    if (n.live()) ports.push_back(n.port);
  auto ranges = slotsOf(ports);
  if (!ranges) return ranges.error();
  std::vector<std::uint16_t> out;
  // A master appears once per range and can hold several: with slot 100 moved away, 0-5460 becomes
  // 0-99 and 101-5460.
  for (auto& [range, port] : *ranges)
    if (std::find(out.begin(), out.end(), port) == out.end()) out.push_back(port);
  return out;
}

Result<void> RedisCluster::moveSlot(std::uint16_t slot, std::uint16_t to) {
  auto from = masterOf(slot);
  if (!from) return from.error();
  auto fromId = command(*from, {"CLUSTER", "MYID"});
  auto toId = command(to, {"CLUSTER", "MYID"});
  if (!fromId || !toId) return Error("no node id");
  const std::string s = std::to_string(slot);
  // The target goes first in both halves: it accepts the slot before the source starts to send
  // clients over, and it owns the slot before the source gives it up. A failing step returns at
  // once and leaves the earlier ones in force.
  for (auto step : {std::pair{to, std::vector<std::string>{"CLUSTER", "SETSLOT", s, "IMPORTING", *fromId}},
                    std::pair{*from, std::vector<std::string>{"CLUSTER", "SETSLOT", s, "MIGRATING", *toId}},
                    std::pair{to, std::vector<std::string>{"CLUSTER", "SETSLOT", s, "NODE", *toId}},
                    std::pair{*from, std::vector<std::string>{"CLUSTER", "SETSLOT", s, "NODE", *toId}}})
    if (auto done = command(step.first, step.second); !done) return done.error();
  auto all = masters();
  if (all)
    for (std::uint16_t m : *all)
      if (m != to && m != *from) (void)command(m, {"CLUSTER", "SETSLOT", s, "NODE", *toId});
  return {};
}

Result<void> RedisCluster::waitServed(std::uint16_t slot, std::uint16_t notBy, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    bool ok = true;
    for (auto& n : nodes_) {
      if (!n.live()) continue;
      auto info = command(n.port, {"CLUSTER", "INFO"});
      ok = ok && info && info->find("cluster_state:ok") != std::string::npos;
    }
    auto master = masterOf(slot);
    // With notBy set to a master just killed, an old view that still names it doesn't count, and
    // the wait goes on until another node serves the slot. The deadline is checked between rounds,
    // so a slow node can stretch the wait beyond it.
    if (ok && master && *master != notBy) return {};
  }
  return Error("slot " + std::to_string(slot) + " not served in time");
}

void RedisCluster::kill(std::uint16_t port) {
  Node* n = node(port);
  // This sets the node's own pid to -1, which makes live() false and turns a later pause() or
  // resume() into a no-op.
  if (n) killRedisServer(n->pid);
}

void RedisCluster::pause(std::uint16_t port) {
  if (Node* n = node(port); n && n->pid > 0) {
    ::kill(n->pid, SIGSTOP);
    n->paused = true;
  }
}

void RedisCluster::resume(std::uint16_t port) {
  if (Node* n = node(port); n && n->pid > 0) {
    ::kill(n->pid, SIGCONT);
    n->paused = false;
  }
}

}  // namespace quorvel::test

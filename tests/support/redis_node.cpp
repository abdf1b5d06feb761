/*
 * Starts, kills and queries redis-server processes for the helpers built on it. startRedisServer()
 * spawns a child and polls it with PING through redisCommandAt(), which turns the reply that
 * askRedis() fetches on a new connection into text. A returned pid belongs to the caller, who has
 * to pass it to killRedisServer() to stop and reap the server.
 */
#include "support/redis_node.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

extern char** environ;

namespace quorvel::test {
namespace {

std::string replyText(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r.integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      // Nested arrays are flattened: {"a", {1, 2}} gives "a 1 2", so the text doesn't show where
      // an inner array ended.
      for (std::size_t i = 0; i < r.elements; ++i) out += (i ? " " : "") + replyText(*r.element[i]);
      return out;
    }
    default: return r.str ? std::string(r.str, r.len) : "";
  }
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

}  // namespace

Result<pid_t> startRedisServer(std::uint16_t port, const std::vector<std::string>& extra) {
  const std::string portText = std::to_string(port);
  // --daemonize no keeps the server a direct child under the spawned pid, which the waitpid and
  // SIGKILL calls depend on.
  std::vector<std::string> args = {"redis-server", "--port", portText, "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
                                   "--logfile", "/dev/null"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
    return Error("can't start redis-server (is it installed? scripts/setup.sh installs it)");
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto pong = redisCommandAt(port, {"PING"});
    if (pong && *pong == "PONG") return pid;
    int status = 0;
    // A server that ended is reaped by this very call, so it must not go through
    // killRedisServer(): its pid may already belong to another process.
    if (::waitpid(pid, &status, WNOHANG) == pid) return Error("redis-server ended at start on port " + portText);
  }
  killRedisServer(pid);
  return Error("redis-server did not answer on port " + portText);
}

void killRedisServer(pid_t& pid) {
  // kill() with a pid of -1 would signal every process the user may signal, so this guard has to
  // stay. It also makes a second call harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

Result<void> askRedis(std::uint16_t port, const std::vector<std::string>& args, const std::string& password,
                      const std::function<void(const redisReply&)>& read) {
  const std::string where = "redis :" + std::to_string(port) + ": ";
  timeval timeout{2, 0};
  std::unique_ptr<redisContext, ContextFree> c(redisConnectWithTimeout("127.0.0.1", port, timeout));
  if (!c || c->err) return Error(where + (c ? c->errstr : "out of memory"));
  // The 2 s limit applies to connecting and, set again here, to reads and writes, so a frozen
  // server leads to an error instead of a hang.
  redisSetTimeout(c.get(), timeout);
  if (!password.empty()) freeReplyObject(redisCommand(c.get(), "AUTH %s", password.c_str()));  // checked by the command
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) return Error(where + c->errstr);
  // The reply is freed on return, so read has to copy what it wants to keep.
  read(*reply);
  return {};
}

Result<std::string> redisCommandAt(std::uint16_t port, const std::vector<std::string>& args,
                                   const std::string& password) {
  std::string text;
  bool failed = false;
  auto asked = askRedis(port, args, password, [&](const redisReply& r) {
    text = replyText(r);
    failed = r.type == REDIS_REPLY_ERROR;
  });
  if (!asked) return asked.error();
  if (failed) return Error("redis :" + std::to_string(port) + ": " + text);
  return text;
}

}  // namespace quorvel::test

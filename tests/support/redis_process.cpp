/*
 * Controls one redis-server for a test through the functions of redis_node. pid_ is -1 while no
 * server runs, and port_ stays fixed after launch(), so stop() followed by start() gives a new,
 * empty server at the old address.
 */
#include "support/redis_process.h"

#include <signal.h>

#include "support/redis_node.h"
#include "support/server_process.h"

namespace quorvel::test {

Result<std::unique_ptr<RedisProcess>> RedisProcess::launch() {
  std::unique_ptr<RedisProcess> redis(new RedisProcess());
  return startOnFreeLoopbackPort<std::unique_ptr<RedisProcess>>(
      [&](std::uint16_t port) -> Result<std::unique_ptr<RedisProcess>> {
        redis->port_ = port;
        auto started = redis->start();
        if (!started) return started.error();
        // redis is moved out only on success, so a failed attempt leaves it in place for another
        // port.
        return std::move(redis);
      },
      [](const Error&) { return true; });
}

RedisProcess::~RedisProcess() { stop(); }

void RedisProcess::stop() { killRedisServer(pid_); }

void RedisProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

Result<void> RedisProcess::start() {
  stop();
  auto pid = startRedisServer(port_);
  if (!pid) return pid.error();
  pid_ = *pid;
  return {};
}

Result<std::string> RedisProcess::command(const std::vector<std::string>& args) const {
  return redisCommandAt(port_, args, password_);
}

Result<void> RedisProcess::requirePassword(const std::string& password) {
  auto set = command({"CONFIG", "SET", "requirepass", password});
  if (!set) return set.error();
  // Stored only now because CONFIG SET itself has to log in with the previous password.
  password_ = password;
  return {};
}

Result<long long> RedisProcess::subscribers(const std::string& channel) const {
  auto text = command({"PUBSUB", "NUMSUB", channel});
  if (!text) return text.error();
  // The reply reads like "news 3"; searching from the end copes with a channel name that holds
  // spaces.
  auto space = text->rfind(' ');
  return std::stoll(text->substr(space + 1));
}

}  // namespace quorvel::test

#include "support/redis_process.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/server_process.h"

extern char** environ;

namespace quorvel::test {
namespace {

std::string replyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (std::size_t i = 0; i < r->elements; ++i) out += (i ? " " : "") + replyText(r->element[i]);
      return out;
    }
    default: return std::string(r->str, r->len);
  }
}

}  // namespace

Result<std::unique_ptr<RedisProcess>> RedisProcess::launch() {
  std::unique_ptr<RedisProcess> redis(new RedisProcess());
  return startOnFreeLoopbackPort<std::unique_ptr<RedisProcess>>(
      [&](std::uint16_t port) -> Result<std::unique_ptr<RedisProcess>> {
        redis->port_ = port;
        auto started = redis->start();
        if (!started) return started.error();
        return std::move(redis);
      },
      [](const Error&) { return true; });
}

RedisProcess::~RedisProcess() { stop(); }

void RedisProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

Result<void> RedisProcess::start() {
  stop();
  std::string portText = std::to_string(port_);
  std::vector<std::string> args = {"redis-server", "--port", portText, "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
                                   "--logfile", "/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
    return Error("can't start redis-server (is it installed? scripts/setup.sh installs it)");
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto pong = command({"PING"});
    if (pong && *pong == "PONG") return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("redis-server ended at start on port " + portText);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return Error("redis-server did not answer on port " + portText);
}

Result<std::string> RedisProcess::command(const std::vector<std::string>& args) const {
  timeval timeout{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeout);
  if (!c || c->err) {
    std::string why = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return Error("redis: " + why);
  }
  redisSetTimeout(c, timeout);
  if (!password_.empty()) {
    auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password_.c_str()));
    if (auth) freeReplyObject(auth);
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  if (!reply) {
    std::string why = c->errstr;
    redisFree(c);
    return Error("redis: " + why);
  }
  std::string text = replyText(reply);
  bool failed = reply->type == REDIS_REPLY_ERROR;
  freeReplyObject(reply);
  redisFree(c);
  if (failed) return Error("redis: " + text);
  return text;
}

Result<void> RedisProcess::requirePassword(const std::string& password) {
  auto set = command({"CONFIG", "SET", "requirepass", password});
  if (!set) return set.error();
  password_ = password;
  return {};
}

Result<long long> RedisProcess::subscribers(const std::string& channel) const {
  auto text = command({"PUBSUB", "NUMSUB", channel});
  if (!text) return text.error();
  auto space = text->rfind(' ');
  return std::stoll(text->substr(space + 1));
}

}  // namespace quorvel::test

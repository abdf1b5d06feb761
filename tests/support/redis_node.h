#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

struct redisReply;  // hiredis's

namespace quorvel::test {

// Starts a redis-server on 127.0.0.1:`port` without persistence or a log, with `extra`
// arguments, and waits up to 10 s until it answers PING. Its PID; when it ends at start or
// does not answer, it is killed and reaped and the start fails.
Result<pid_t> startRedisServer(std::uint16_t port, const std::vector<std::string>& extra = {});

// Kills (SIGKILL) and reaps the process at `pid` if there is one; `pid` becomes -1.
void killRedisServer(pid_t& pid);

// Sends one command to the redis-server at 127.0.0.1:`port` on a connection of its own,
// after AUTH `password` unless it is empty, and hands its reply (an error reply too) to
// `read`. Fails when no reply comes.
Result<void> askRedis(std::uint16_t port, const std::vector<std::string>& args, const std::string& password,
                      const std::function<void(const redisReply&)>& read);

// askRedis's reply as text (integers in decimal, arrays as their elements joined by spaces);
// an error reply fails.
Result<std::string> redisCommandAt(std::uint16_t port, const std::vector<std::string>& args,
                                   const std::string& password = "");

}  // namespace quorvel::test

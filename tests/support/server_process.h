#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace quorvel::test {

// The server binary named by the environment variable QUORVEL_BINARY (set by
// ctest for every test). Fails when the variable is unset or empty.
Result<std::string> serverBinary();

// A loopback port that was free at the moment of the call: bind 127.0.0.1:0,
// read the port, close. Fails when no socket can be bound. A program started on it
// may lose a race for it: start programs through startOnFreeLoopbackPort.
Result<std::uint16_t> freeLoopbackPort();

// Starts something that listens on a loopback port: calls `start` with a port free at the
// moment, and again with another (three tries in all) while the failure may be a lost race
// for the port (`mayHaveLostThePort`): another process can take a port found free before the
// program under test binds it. The one place where tests choose a port to start a program on.
template <typename T>
Result<T> startOnFreeLoopbackPort(const std::function<Result<T>(std::uint16_t port)>& start,
                                  const std::function<bool(const Error&)>& mayHaveLostThePort) {
  Error last("no attempt made");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = freeLoopbackPort();
    if (!port) return port.error();
    Result<T> started = start(*port);
    if (started) return started;
    last = started.error();
    if (!mayHaveLostThePort(last)) break;
  }
  return last;
}

// What a finished run of the binary left behind.
struct RunOutcome {
  int exitStatus = -1;  // the exit code, or minus the signal number
  std::string out;
  std::string err;
};

// Runs the server binary with args (stdin from /dev/null) to completion.
// Fails when it can't be started, or when it is still running after timeout
// (it is then killed).
Result<RunOutcome> runServerToCompletion(const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A running server process with its standard output and error captured.
// The destructor kills it with SIGKILL and reaps it.
class ServerProcess {
 public:
  // Starts the binary with "--no-tls --addr 127.0.0.1:<free port>" followed by
  // extraArgs and waits up to 10 s for the banner line. Retries with another
  // port when the chosen one was taken meanwhile. Fails when no banner appears.
  static Result<std::unique_ptr<ServerProcess>> start(const std::vector<std::string>& extraArgs = {});

  // Starts the binary with argsFor(port) for a free loopback port and waits for the banner,
  // again with another port when the server ended by itself (it may have lost the port).
  static Result<std::unique_ptr<ServerProcess>> startOnPort(
      const std::function<std::vector<std::string>(std::uint16_t port)>& argsFor);

  // Starts the binary with exactly args and waits for the banner; port() is 0.
  static Result<std::unique_ptr<ServerProcess>> startWithArgs(const std::vector<std::string>& args);

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The first line of standard output, with its line feed.
  const std::string& banner() const { return banner_; }
  // Everything written to standard output so far.
  std::string stdoutText() const;

  // Complete lines written to standard error so far, without line feeds.
  std::vector<std::string> stderrLines() const;
  std::size_t stderrLineCount() const;
  // The first line with index >= from that matches, waiting up to timeout for
  // it; nullopt on timeout.
  std::optional<std::string> waitForStderrLine(const std::function<bool(std::string_view)>& match,
                                               std::chrono::milliseconds timeout, std::size_t from = 0) const;

  // True while the process hasn't exited.
  bool running();
  // How the process ended ("exit status 1", "signal 11"), or "running".
  std::string howEnded();
  // TCP ports the process is listening on (from /proc).
  std::vector<std::uint16_t> listeningPorts() const;

 private:
  ServerProcess() = default;
  static Result<std::unique_ptr<ServerProcess>> launch(const std::vector<std::string>& args, std::uint16_t port);
  void readLoop(int outFd, int errFd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int waitStatus_ = 0;
  std::uint16_t port_ = 0;
  std::string banner_;
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string errPartial_;
  std::vector<std::string> errLines_;
  bool pipesClosed_ = false;
};

}  // namespace quorvel::test

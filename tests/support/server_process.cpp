/*
 * Runs the server binary as a child process and captures what it prints. spawnServer() sets up the
 * pipes for both uses: runServerToCompletion() reads them itself until the child is done, while a
 * ServerProcess hands them to a reader thread. That thread fills out_, errLines_ and errPartial_
 * under mu_ and signals changed_, on which launch() waits for the banner and waitForStderrLine()
 * for a matching line. The destructor kills the child first, which ends the pipes and so the
 * thread, and then joins it.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/tcp_table.h"
#include "support/unique_fd.h"

extern char** environ;

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

struct Spawned {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Starts the server binary with its standard output and error on pipes. Only
// descriptors 0 to 2 reach the child, so a server never keeps one of the
// test's own sockets alive.
Result<Spawned> spawnServer(const std::vector<std::string>& args) {
  auto binary = serverBinary();
  if (!binary) return binary.error();

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return systemError("pipe");
  // The write ends close in this process when the function returns, leaving them to the child;
  // otherwise the readers would never see the end of the stream. O_CLOEXEC keeps them out of other
  // programs started meanwhile.
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return systemError("pipe");
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> actionsGuard(
      &actions, [](posix_spawn_file_actions_t* a) { ::posix_spawn_file_actions_destroy(a); });
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argvText;
  argvText.push_back(*binary);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno, so systemError() wouldn't fit.
  if (rc != 0) return Error("posix_spawn " + *binary + ": " + std::strerror(rc));
  return Spawned{pid, std::move(outRead), std::move(errRead)};
}

}  // namespace

Result<std::string> serverBinary() {
  const char* path = std::getenv("QUORVEL_BINARY");
  if (path == nullptr || *path == '\0') return Error("QUORVEL_BINARY is not set (run the tests through ctest)");
  return std::string(path);
}

Result<std::uint16_t> freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname tells what it chose. The socket closes on
  // return, so the port is not reserved and another process can take it before the server binds.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return systemError("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return systemError("getsockname");
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

Result<RunOutcome> runServerToCompletion(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto spawned = spawnServer(args);
  if (!spawned) return spawned.error();
  RunOutcome outcome;
  UniqueFd fds[2] = {std::move(spawned->out), std::move(spawned->err)};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  while (fds[0] || fds[1]) {
    // What is left of one common deadline, so a server that keeps printing can't extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfds[2];
    for (int i = 0; i < 2; ++i) pfds[i] = pollfd{fds[i].get(), POLLIN, 0};
    if (::poll(pfds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: at the end of a stream poll may report POLLHUP
      // alone, and only the read of 0 bytes closes the descriptor and lets the loop finish.
      if (!fds[i] || pfds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].get(), buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].reset();
      }
    }
  }
  if (timedOut) ::kill(spawned->pid, SIGKILL);
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Error("the server was still running after the time limit; stderr: " + outcome.err);
  // Exit status 2 gives 2 and death by SIGKILL (9) gives -9, so the sign tells the two apart.
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return outcome;
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const std::vector<std::string>& extraArgs) {
  return startOnPort([&](std::uint16_t port) {
    std::vector<std::string> args = {"--no-tls", "--addr", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
  });
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::startOnPort(
    const std::function<std::vector<std::string>(std::uint16_t port)>& argsFor) {
  return startOnFreeLoopbackPort<std::unique_ptr<ServerProcess>>(
      [&](std::uint16_t port) { return launch(argsFor(port), port); },
      // Only a server that ended by itself may have lost a race for the port;
      // one that never printed its banner won't do better next time.
      [](const Error& error) { return error.message().find("exited") != std::string::npos; });
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::startWithArgs(const std::vector<std::string>& args) {
  return launch(args, 0);
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::launch(const std::vector<std::string>& args,
                                                             std::uint16_t port) {
  auto spawned = spawnServer(args);
  if (!spawned) return spawned.error();
  std::unique_ptr<ServerProcess> server(new ServerProcess());
  // From here on the destructor cleans up on an early return, so pid_ is set before the thread
  // starts. The thread can keep a plain pointer because the object stays where it is when the
  // unique_ptr moves.
  server->pid_ = spawned->pid;
  server->port_ = port;
  int outFd = spawned->out.release();
  int errFd = spawned->err.release();
  server->reader_ = std::thread([s = server.get(), outFd, errFd] { s->readLoop(outFd, errFd); });

  std::unique_lock lock(server->mu_);
  bool ready = server->changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return server->out_.find('\n') != std::string::npos || server->pipesClosed_;
  });
  auto newline = server->out_.find('\n');
  if (newline == std::string::npos) {
    std::string err;
    for (const auto& l : server->errLines_) err += l + "\n";
    err += server->errPartial_;
    lock.unlock();
    // startOnPort() looks for the word "exited" in this message to decide on another try, so the
    // two must change together.
    std::string why = ready ? "the server exited before its banner" : "no banner within 10 s";
    return Error(why + "; stdout: \"" + server->out_ + "\"; stderr: \"" + err + "\"");
  }
  server->banner_ = server->out_.substr(0, newline + 1);
  return server;
}

ServerProcess::~ServerProcess() {
  // After reaping, the pid may belong to another process, so it must not be signalled. Joining the
  // thread before the kill would block for as long as the server runs.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::readLoop(int outFd, int errFd) {
  UniqueFd fds[2] = {UniqueFd(outFd), UniqueFd(errFd)};
  while (fds[0] || fds[1]) {
    pollfd pfds[2];
    for (int i = 0; i < 2; ++i) pfds[i] = pollfd{fds[i].get(), POLLIN, 0};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i] || pfds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].reset();
        continue;
      }
      // Held only while the buffers change, not during poll or read, so the accessors don't have
      // to wait for the server to print something.
      std::lock_guard lock(mu_);
      if (i == 0) {
        out_.append(buf, static_cast<std::size_t>(n));
      } else {
        errPartial_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // Chunks don't follow line ends: "ab" and then "c\nde" give the line "abc" and leave "de"
        // in errPartial_. A last line without a newline stays there and isn't among errLines_.
        while ((nl = errPartial_.find('\n')) != std::string::npos) {
          errLines_.push_back(errPartial_.substr(0, nl));
          errPartial_.erase(0, nl + 1);
        }
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  pipesClosed_ = true;
  changed_.notify_all();
}

std::string ServerProcess::stdoutText() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> ServerProcess::stderrLines() const {
  std::lock_guard lock(mu_);
  return errLines_;
}

// Passing this count as from to waitForStderrLine() limits the search to later lines: with 12
// lines so far, index 12 is the first new one.
std::size_t ServerProcess::stderrLineCount() const {
  std::lock_guard lock(mu_);
  return errLines_.size();
}

std::optional<std::string> ServerProcess::waitForStderrLine(const std::function<bool(std::string_view)>& match,
                                                            std::chrono::milliseconds timeout,
                                                            std::size_t from) const {
  // match runs with mu_ held, so it must not call methods that lock it, such as stderrLines().
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < errLines_.size(); ++i) {
      if (match(errLines_[i])) {
        found = errLines_[i];
        return true;
      }
    }
    // Lines already tried are skipped on the next wake-up. As the search comes before the look at
    // pipesClosed_, a match in the server's last lines is still found.
    from = errLines_.size();
    return pipesClosed_;
  });
  return found;
}

bool ServerProcess::running() {
  if (reaped_) return false;
  // A child can be reaped only once, so its status is kept in waitStatus_ for howEnded(), and
  // reaped_ stops further waits.
  if (::waitpid(pid_, &waitStatus_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string ServerProcess::howEnded() {
  if (running()) return "running";
  if (WIFEXITED(waitStatus_)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus_));
  return "signal " + std::to_string(WTERMSIG(waitStatus_));
}

std::vector<std::uint16_t> ServerProcess::listeningPorts() const { return listeningPortsOf(pid_); }

}  // namespace quorvel::test

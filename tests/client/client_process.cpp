/*
 * Runs the client binary as a child process in one of two ways. runClient gives it a file as
 * standard input and collects both output pipes until it ends; PtyClient keeps it on a
 * pseudo-terminal, where a test types and waits. In both, the child goes through applyEnv and
 * execClient, and statusOf turns its end into one number. PtyClient gathers output just when one
 * of its methods pumps the terminal, and Screen replays those bytes into a grid of cells.
 */
#include "client/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/utf8.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child after the fork, so the test's own environment stays as it was.
void applyEnv(const EnvChanges& env) {
  for (const auto& [name, value] : env) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// Does not return: a failed exec ends the child with 127, through _exit so that the exit handlers
// and stdio buffers inherited from the test are not run or flushed a second time.
[[noreturn]] void execClient(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// Exit code 2 gives 2; an end by SIGKILL gives -9, so a signal can't be taken for an exit code.
int statusOf(int wait) { return WIFEXITED(wait) ? WEXITSTATUS(wait) : -WTERMSIG(wait); }

// Reads both pipes until they close or the deadline passes.
void drain(int outFd, int errFd, RunOutcome& outcome, Clock::time_point deadline) {
  // Both pipes are watched together: reading one to its end first could leave the client blocked
  // on the other, full one.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < deadline) {
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // At least 1 ms: the time left may round to 0 or have just run out, and a negative wait would
    // block poll without limit.
    if (::poll(fds, 2, std::max(wait, 1)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll skips negative descriptors, so a closed pipe drops out while the other goes on.
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

Result<std::string> clientBinary() {
  const char* path = std::getenv("QUORVEL_CLIENT_BINARY");
  if (path == nullptr || *path == '\0') return Error("QUORVEL_CLIENT_BINARY is not set");
  return std::string(path);
}

Result<RunOutcome> runClient(const std::vector<std::string>& args, const std::string& input, const EnvChanges& env,
                             std::chrono::milliseconds timeout) {
  Result<std::string> binary = clientBinary();
  if (!binary) return binary.error();
  char inputName[] = "/tmp/quorvel-client-input-XXXXXX";
  int inputFd = ::mkstemp(inputName);
  if (inputFd < 0) return Error("mkstemp failed");
  ::unlink(inputName);
  // Writing leaves the offset at the end. The child shares it through dup2, so without the seek
  // back to 0 it would read an empty input.
  if (::write(inputFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return Error("write failed");
  ::lseek(inputFd, 0, SEEK_SET);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return Error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return Error("fork failed");
  if (pid == 0) {
    ::dup2(inputFd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    applyEnv(env);
    execClient(*binary, args);
  }
  ::close(inputFd);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends had to be closed here first: while the parent held one, drain would not see
  // that pipe end.
  RunOutcome outcome;
  const Clock::time_point deadline = Clock::now() + timeout;
  drain(out[0], err[0], outcome, deadline);
  ::close(out[0]);
  ::close(err[0]);
  int wait = 0;
  // The client can close its output and still run, so its end is awaited separately, under the
  // same deadline.
  while (::waitpid(pid, &wait, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait, 0);
      return Error("the client was still running after the time limit; stderr: " + outcome.err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  outcome.exitStatus = statusOf(wait);
  return outcome;
}

// An unfinished sequence stays in pending_ between calls, so the bytes may be cut anywhere.
void Screen::feed(const std::string& bytes) {
  for (const char c : bytes) {
    if (!pending_.empty() && pending_[0] == '\x1b') {
      pending_ += c;
      if (pending_.size() == 2 && c != '[') {
        pending_.clear();  // a two-byte sequence: nothing to show
      } else if (pending_.size() > 2 && c >= 0x40 && c <= 0x7e) {
        // For "\x1b[12C" the parameters are "12": two bytes stand before them and one after.
        const std::string parameters = pending_.substr(2, pending_.size() - 3);
        const int n = parameters.empty() || parameters[0] == '?' ? 1 : std::max(1, std::atoi(parameters.c_str()));
        switch (c) {
          case 'A': row_ = row_ >= static_cast<std::size_t>(n) ? row_ - n : 0; break;
          case 'B': row_ += static_cast<std::size_t>(n); break;
          case 'C': column_ = std::min(columns_ - 1, column_ + n); break;
          case 'D': column_ = std::max(0, column_ - n); break;
          // G counts from 1: a 3 goes to column_ 2.
          case 'G': column_ = std::min(columns_ - 1, n - 1); break;
          case 'K':
            if (row_ < cells_.size() && cells_[row_].size() > static_cast<std::size_t>(column_))
              cells_[row_].resize(static_cast<std::size_t>(column_));
            break;
          case 'J':
            if (row_ < cells_.size()) {
              if (cells_[row_].size() > static_cast<std::size_t>(column_)) cells_[row_].resize(static_cast<std::size_t>(column_));
              cells_.resize(row_ + 1);
            }
            break;
          default: break;
        }
        pending_.clear();
      }
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (!pending_.empty()) {  // inside a UTF-8 character
      pending_ += c;
      const auto lead = static_cast<unsigned char>(pending_[0]);
      const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
      if (pending_.size() == length) {
        put(pending_);
        pending_.clear();
      }
      continue;
    }
    // A byte from 0x80 to 0xbf without a lead, a bell and other control bytes match no branch and
    // are dropped.
    if (c == '\x1b') {
      pending_ = "\x1b";
    } else if (c == '\r') {
      column_ = 0;
    } else if (c == '\n') {
      ++row_;
    } else if (c == '\b') {
      column_ = std::max(0, column_ - 1);
    } else if (byte >= 0xc0) {
      pending_ = std::string(1, c);
    } else if (byte >= 0x20 && byte != 0x7f) {
      put(std::string(1, c));
    }
  }
}

namespace {

// Columns a character takes: two for the East Asian wide ranges (as terminals draw them),
// one for the rest.
int widthOf(const std::string& character) {
  const char32_t c = decodeUtf8(character).codePoint;
  const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
                    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
                    (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
                    (c >= 0x20000 && c <= 0x3fffd);
  return wide ? 2 : 1;
}

}  // namespace

void Screen::put(const std::string& character) {
  const int width = widthOf(character);
  // The wrap comes before a character that doesn't fit, not after the last one that does. With 80
  // columns, a narrow one at column 79 leaves column_ at 80; a wide one there goes to the next
  // row.
  if (column_ + width > columns_) {
    column_ = 0;
    ++row_;
  }
  if (cells_.size() <= row_) cells_.resize(row_ + 1);
  // Taken after cells_ has grown, since growing can move the rows.
  std::vector<std::string>& row = cells_[row_];
  // Cells skipped by a cursor move to the right become spaces.
  if (row.size() < static_cast<std::size_t>(column_ + width)) row.resize(static_cast<std::size_t>(column_ + width), " ");
  row[static_cast<std::size_t>(column_)] = character;
  if (width == 2) row[static_cast<std::size_t>(column_) + 1] = "";  // covered by the wide character
  column_ += width;
}

std::string Screen::rowText(std::size_t row) const {
  if (row >= cells_.size()) return {};
  std::string text;
  for (const std::string& cell : cells_[row]) text += cell;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<std::string> Screen::rows() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cells_.size(); ++i) out.push_back(rowText(i));
  return out;
}

std::string Screen::cursorRow() const { return rowText(row_); }

Result<std::unique_ptr<PtyClient>> PtyClient::start(const std::vector<std::string>& args, const EnvChanges& env) {
  Result<std::string> binary = clientBinary();
  if (!binary) return binary.error();
  std::unique_ptr<PtyClient> client(new PtyClient());
  winsize size{};
  // Must match the columns of Screen, or lines would wrap at different places.
  size.ws_row = 24;
  size.ws_col = 80;
  pid_t pid = ::forkpty(&client->fd_, nullptr, nullptr, &size);
  if (pid < 0) return Error("forkpty failed");
  if (pid == 0) {
    ::setenv("TERM", "xterm", 1);
    // After TERM, so that `env` can replace it.
    applyEnv(env);
    execClient(*binary, args);
  }
  client->pid_ = pid;
  return client;
}

PtyClient::~PtyClient() {
  // Once reaped, the pid may belong to another process and must not be killed.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

void PtyClient::type(const std::string& text) {
  ssize_t n = ::write(fd_, text.data(), text.size());
  (void)n;
}

void PtyClient::pump(std::chrono::milliseconds wait) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[65536];
  ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

std::string PtyClient::output() {
  pump(std::chrono::milliseconds(0));
  return output_;
}

Screen PtyClient::screen() {
  Screen screen;
  screen.feed(output());
  return screen;
}

bool PtyClient::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Text received earlier counts too, so waiting for a repeated text returns at once.
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

bool PtyClient::waitForCursorRow(const std::string& row, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(20));
    // cursorRow drops trailing spaces, so a `row` ending in one can't match.
    if (screen().cursorRow() == row) return true;
    if (Clock::now() >= deadline) return false;
  }
}

std::optional<int> PtyClient::waitForExit(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!reaped_) {
    // Reading on keeps the client from blocking on a full terminal before it can exit.
    pump(std::chrono::milliseconds(20));
    int wait = 0;
    if (::waitpid(pid_, &wait, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = statusOf(wait);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
  // Kept from the first time, as a reaped child can't be waited for again.
  return status_;
}

}  // namespace quorvel::test

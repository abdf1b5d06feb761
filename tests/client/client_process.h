#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/server_process.h"

namespace quorvel::test {

// The client binary named by QUORVEL_CLIENT_BINARY (set by ctest).
Result<std::string> clientBinary();

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs the client with `args`, standard input read from `input` (so: pipe mode), to
// completion. Fails when it can't start or is still running after `timeout` (then killed).
Result<RunOutcome> runClient(const std::vector<std::string>& args, const std::string& input, const EnvChanges& env,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What a terminal shows: a grid of rows, fed with the bytes a program writes. Knows the
// little a line editor uses: CR, LF, BS, cursor moves (CSI A/B/C/D/G), erasing (CSI K/J),
// East Asian characters two columns wide, and ignores colours and other sequences.
class Screen {
 public:
  explicit Screen(int columns = 80) : columns_(columns) {}
  void feed(const std::string& bytes);
  // The rows, without trailing spaces, up to the last one written to.
  std::vector<std::string> rows() const;
  // The row the cursor is on.
  std::string cursorRow() const;

 private:
  void put(const std::string& character);
  std::string rowText(std::size_t row) const;
  int columns_;
  std::vector<std::vector<std::string>> cells_{{}};
  std::size_t row_ = 0;
  int column_ = 0;
  std::string pending_;  // an unfinished escape sequence or UTF-8 character
};

// The client on a pseudo-terminal of 80 columns, as a person would run it.
class PtyClient {
 public:
  static Result<std::unique_ptr<PtyClient>> start(const std::vector<std::string>& args, const EnvChanges& env);
  ~PtyClient();  // kills the client if it still runs

  pid_t pid() const { return pid_; }
  // Types `text` as keys.
  void type(const std::string& text);
  // Everything the client wrote so far, and the screen it made.
  std::string output();
  Screen screen();
  // Waits until the output holds `text`; false on timeout.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the row with the cursor is `row`; false on timeout.
  bool waitForCursorRow(const std::string& row, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status once the client has ended, or nullopt after `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  PtyClient() = default;
  void pump(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace quorvel::test

#pragma once
#include <string>

#include "client/options.h"

namespace quorvel::client {

// How the chat runs, worked out by the program from its options and environment.
struct ChatSettings {
  Options options;                // alias filled in
  bool interactive = true;        // standard input is a terminal
  bool colour = false;            // aliases in colour
  std::string knownServersPath;
};

// Runs the chat until it ends; returns the exit status (0 after a normal end, 1 after a
// failure, which is reported as one line on standard error).
int runChat(const ChatSettings& settings);

}  // namespace quorvel::client

#pragma once
#include "client/chat.h"

namespace quorvel::client {

// Runs the chat on the terminal or the pipes of this process until it ends: one poll loop
// over the link, standard input and a signalfd. Returns the exit status (0 after a normal
// end, 1 after a failure, which is reported as one line on standard error).
int runChat(const ChatSettings& settings);

}  // namespace quorvel::client

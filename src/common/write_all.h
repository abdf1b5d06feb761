#pragma once
#include <string_view>

namespace quorvel {

// Writes all of `text` to `fd`, retrying short writes and interruptions. Gives up quietly
// when the descriptor refuses: for a program's own output there is nothing better to do.
void writeAll(int fd, std::string_view text);

// The same for a file whose failure matters: 0 once all was written, else the errno of
// the write that failed.
int writeAllOrError(int fd, std::string_view text);

}  // namespace quorvel

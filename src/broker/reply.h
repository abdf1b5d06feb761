#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct redisReader;

namespace quorvel::broker {

// One RESP2 reply, as Redis sends them: a tree of at most a few levels.
struct Reply {
  enum class Kind { string, status, error, integer, nil, array };
  Kind kind = Kind::nil;
  std::string text;           // string, status, error
  long long integer = 0;      // integer
  std::vector<Reply> elements;  // array

  bool isArray(std::size_t size) const { return kind == Kind::array && elements.size() == size; }
  // The element at `index` when it is a bulk or status string, else nullptr.
  const std::string* stringAt(std::size_t index) const;
};

// Turns the bytes read from a Redis connection into replies, with hiredis's reader doing the
// parsing and our own objects as its output (the reply's strings are copied out of the
// reader's buffer once, straight into the std::string that later carries them on). The input
// is untrusted: a fault is a value, and the buffer and the arrays have ceilings.
class ReplyReader {
 public:
  // Unread bytes beyond this end the connection: more than any message plus its envelope.
  static constexpr std::size_t maxBuffered = 16 * 1024 * 1024;
  // Arrays longer than this are refused: the replies we ask for have a handful of elements.
  static constexpr int maxArrayElements = 1024;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds bytes read from the connection.
  Result<void> feed(std::string_view bytes);
  // The next complete reply, nothing when more bytes are needed, or the protocol fault (after
  // which the connection must be dropped).
  Result<std::optional<Reply>> next();

 private:
  redisReader* reader_;
};

}  // namespace quorvel::broker

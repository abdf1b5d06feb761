#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/request_head.h"

namespace quorvel::http {

// The request line and header block together may hold this many bytes.
using limits::maxHeadBytes;

enum class HeadStatus {
  incomplete,   // no end of head yet: read more (unless maxHeadBytes is reached)
  complete,     // `head` and `length` are set
  malformed,    // answer 400 (with `detail` appended to the body when not empty) and close
  tooLarge,     // answer 431 and close
  badVersion,   // not HTTP/1.x: answer 505 and close
};

struct ParsedHead {
  HeadStatus status = HeadStatus::incomplete;
  std::size_t length = 0;  // bytes of the head, terminating empty line included
  RequestHead head;
  std::string detail;      // e.g. "missing required Host header"
};

// Parses the request head at the start of `buffer`. `scanned` carries how far an earlier
// call already looked for the end of the head, so that data arriving in small pieces is not
// scanned again; start it at 0 for each request.
ParsedHead parseRequestHead(std::string_view buffer, std::size_t& scanned);

// Whether the request announces a body (Content-Length above 0 or any Transfer-Encoding).
// A Content-Length that is not a number, or repeated with different values, is malformed.
enum class BodyKind { none, present, malformed };
BodyKind bodyKind(const RequestHead& head);

}  // namespace quorvel::http

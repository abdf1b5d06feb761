#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/request_head.h"

namespace quorvel::http {

using Header = std::pair<std::string, std::string>;

// An HTTP reply before serialisation: the handler's own headers (written sorted by name),
// then the server's Date and Content-Length.
struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

// The plain-text error reply: Content-Type text/plain, X-Content-Type-Options nosniff, and
// the text followed by one line feed as the body.
Reply plainTextError(int status, std::string_view text, std::vector<Header> extraHeaders = {});

std::string_view statusText(int status);

// Whether the connection stays open after answering `request` (HTTP/1.1 unless
// "Connection: close"; HTTP/1.0 only with "Connection: keep-alive").
bool keepAlive(const RequestHead& request);

// Serialises `reply` as the answer to `request`. `close` says the connection ends after it
// (then HTTP/1.1 replies carry "Connection: close"); HEAD replies carry no body.
std::string serialize(const Reply& reply, const RequestHead& request, bool close);

// The fixed replies sent when no request could be read; the connection is closed after them.
std::string_view malformedRequestReply();   // 400
std::string headTooLargeReply();            // 431
std::string_view unsupportedVersionReply(); // 505

// "Wed, 16 Dec 2026 02:39:36 GMT" for the current second (cached per thread).
std::string_view httpDate();

}  // namespace quorvel::http

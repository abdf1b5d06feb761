/*
 * Turns replies into the bytes of an HTTP/1.x answer. serialize needs the request beside the
 * Reply, because the request's version and method shape the status line, the Connection header and
 * whether a body follows. It does not decide persistence itself: keepAlive reads that from the
 * request, and serialize is told the outcome as `close`. The fixed replies bypass this path, as
 * there is no parsed request to consult.
 */
#include "http/reply.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace quorvel::http {

Reply plainTextError(int status, std::string_view text, std::vector<Header> extraHeaders) {
  Reply r;
  r.status = status;
  r.headers = std::move(extraHeaders);
  // Appended behind the extra headers without replacing any: an extra Content-Type would go out as
  // well, and first, since serialize sorts stably.
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text).push_back('\n');
  return r;
}

std::string_view statusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {
// Matches whole comma-separated elements across all the values: "keep-alive, close" contains
// close, but "closed" does not.
bool hasToken(std::vector<std::string_view> values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (equalFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}
}  // namespace

bool keepAlive(const RequestHead& request) {
  auto connection = request.values("Connection");
  // Tested before the version, so close wins even if keep-alive is listed too.
  if (hasToken(connection, "close")) return false;
  if (request.atLeast11()) return true;
  return hasToken(connection, "keep-alive");
}

std::string serialize(const Reply& reply, const RequestHead& request, bool close) {
  std::vector<const Header*> sorted;
  sorted.reserve(reply.headers.size());
  for (const Header& h : reply.headers) sorted.push_back(&h);
  // Sorts pointers, which spares copying the strings. Stability keeps headers of the same name in
  // the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Header* a, const Header* b) { return a->first < b->first; });

  std::string out;
  out.reserve(200 + reply.body.size());
  out.append(request.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(reply.status)).append(" ").append(statusText(reply.status)).append("\r\n");
  for (const Header* h : sorted) out.append(h->first).append(": ").append(h->second).append("\r\n");
  out.append("Date: ").append(httpDate()).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(reply.body.size())).append("\r\n");
  // Connection is written only where the outcome differs from the version's default: 1.1 persists
  // and 1.0 closes unless told otherwise.
  if (close && request.atLeast11()) out.append("Connection: close\r\n");
  if (!close && !request.atLeast11()) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  // A HEAD reply still states the Content-Length of the body left out here.
  if (request.method != "HEAD") out.append(reply.body);
  return out;
}

// Without a Content-Length, only closing the connection tells the client where this body ends.
std::string_view malformedRequestReply() {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request";
}

std::string headTooLargeReply() {
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n431 Request Header Fields Too Large";
}

std::string_view unsupportedVersionReply() {
  return "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n505 HTTP Version Not Supported";
}

// The view points into this thread's buffer, which a later call rewrites once the second changes,
// so copy the text before calling again. The date takes 29 characters plus the terminator, within
// the 32 bytes.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

}  // namespace quorvel::http

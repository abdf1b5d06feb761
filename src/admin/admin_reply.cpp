/*
 * Turns the bytes an admin connection has sent so far into one HTTP reply with metrics, health or
 * readiness. The head is parsed first: while it is incomplete the caller gets nothing and calls
 * again with more bytes and the same `scanned`, and a faulty head is answered without being
 * routed. Only a complete head reaches the page choice, whose result is then serialized.
 */
#include "admin/admin_reply.h"

#include "common/limits.h"
#include "common/readiness.h"
#include "http/reply.h"
#include "http/request_parser.h"

namespace quorvel::admin {
namespace {

http::Reply textReply(int status, std::string_view contentType, std::string body) {
  http::Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::string(contentType));
  reply.body = std::move(body);
  return reply;
}

http::Reply route(const RequestHead& request, const Metrics& metrics) {
  std::string_view path(request.target);
  // The query plays no part in the match: "/metrics?x=1" becomes "/metrics", while "/metrics/"
  // stays as it is and gets 404.
  path = path.substr(0, path.find('?'));
  enum class Page { metrics, health, ready } page;
  if (path == "/metrics") page = Page::metrics;
  else if (path == "/healthz") page = Page::health;
  else if (path == "/readyz") page = Page::ready;
  else return http::plainTextError(404, "404 page not found");

  // Checked after the path, so a POST to an unknown path gets 404, not 405.
  if (request.method != "GET" && request.method != "HEAD") {
    std::vector<http::Header> allow;
    allow.emplace_back("Allow", "GET, HEAD");
    return http::plainTextError(405, "method not allowed", std::move(allow));
  }
  constexpr std::string_view plainText = "text/plain; charset=utf-8";
  switch (page) {
    case Page::metrics:
      return textReply(200, "text/plain; version=0.0.4; charset=utf-8", metrics.render());
    case Page::health:
      return textReply(200, plainText, "ok\n");
    case Page::ready:
      if (readiness().ready()) return textReply(200, plainText, "ready\n");
      return textReply(503, plainText, "not ready\n");
  }
  return http::plainTextError(404, "404 page not found");
}

}  // namespace

std::optional<std::string> adminReply(std::string_view received, std::size_t& scanned, const Metrics& metrics) {
  http::ParsedHead parsed = http::parseRequestHead(received, scanned);
  switch (parsed.status) {
    case http::HeadStatus::incomplete:
      // At the limit an answer is due: the server's next recv would ask for 0 bytes, return 0 and
      // pass for the peer closing.
      if (received.size() < limits::adminMaxHeadBytes) return std::nullopt;
      return http::headTooLargeReply();
    case http::HeadStatus::tooLarge:
      return http::headTooLargeReply();
    case http::HeadStatus::malformed:
      return std::string(http::malformedRequestReply());
    case http::HeadStatus::badVersion:
      return std::string(http::unsupportedVersionReply());
    case http::HeadStatus::complete:
      break;
  }
  return http::serialize(route(parsed.head, metrics), parsed.head, true);
}

}  // namespace quorvel::admin

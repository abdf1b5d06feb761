#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ws/frame_codec.h"

// The client side of the WebSocket opening handshake without I/O: the request, the reading
// of the reply head, and the random values a client must choose.
namespace quorvel::wire {

// What is read of a reply before the room: a head is refused past 64 KiB, and at most the
// first 4 KiB of a refusal's body are kept.
inline constexpr std::size_t replyHeadLimit = 64 * 1024;
inline constexpr std::size_t refusalBodyLimit = 4 * 1024;

// The bytes of "GET <target> HTTP/1.1" asking to upgrade, with `host` as the Host header
// and `key` as Sec-WebSocket-Key. Pure.
std::string upgradeRequest(std::string_view target, std::string_view host, std::string_view key);

// A reply head once complete.
struct ReplyHead {
  int status = 0;
  std::string reasonPhrase;
  std::string accept;                        // Sec-WebSocket-Accept ("" when absent)
  std::optional<std::size_t> contentLength;  // Content-Length, when given
  std::size_t headLength = 0;                // bytes up to and including the empty line
};

// Reads the reply head at the start of `bytes`: nothing while the head is incomplete,
// the head once it is, or a failure when it is no HTTP reply or longer than
// replyHeadLimit. Pure.
Result<std::optional<ReplyHead>> parseReplyHead(std::string_view bytes);

// A fresh Sec-WebSocket-Key (16 random bytes in Base64) and a fresh mask key, both from
// OpenSSL's generator: the network must not be able to predict them.
std::string randomHandshakeKey();
ws::MaskKey randomMaskKey();

}  // namespace quorvel::wire

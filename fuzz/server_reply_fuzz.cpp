// libFuzzer target for what a client reads from a server (wire/): the reply head to the
// upgrade, then the server's frames. Besides crashes and sanitizer reports it checks that
// a head is never taken beyond the bytes given or the 64 KiB bound, that the frames' events
// do not depend on how the bytes are split into reads, that no message exceeds the limit
// and that nothing is read after the end (a close frame or a fault).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "wire/frame_reader.h"
#include "wire/handshake.h"

namespace {

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "server_reply_fuzz", what); }

struct Recorder final : quorvel::wire::FrameSink {
  std::uint64_t limit = 0;
  bool ended = false;
  std::vector<std::string> seen;
  bool onMessage(std::string_view payload) override {
    check(!ended, "a message after the end");
    check(payload.size() <= limit, "message above the limit");
    seen.push_back("m" + std::string(payload));
    return true;
  }
  bool onPing(std::string_view payload) override {
    check(!ended, "a ping after the end");
    check(payload.size() <= 125, "ping payload too long");
    seen.push_back("p" + std::string(payload));
    return true;
  }
  void onClose(std::optional<std::uint16_t> code, std::string_view reason) override {
    check(!ended, "a second end");
    ended = true;
    check(reason.size() <= 123, "close reason too long");
    seen.push_back("c" + std::to_string(code.value_or(0)) + std::string(reason));
  }
  void onFault(std::string_view fault) override {
    check(!ended, "a second end");
    ended = true;
    check(!fault.empty(), "a fault without words");
    seen.push_back("f" + std::string(fault));
  }
};

// Feeds `bytes` in pieces whose sizes cycle through `pieces` (0: the rest at once).
std::vector<std::string> run(std::string_view bytes, std::uint64_t limit, const std::vector<std::size_t>& pieces) {
  quorvel::wire::FrameReader reader(limit);
  Recorder sink;
  sink.limit = limit;
  std::size_t pos = 0, turn = 0;
  while (pos < bytes.size()) {
    const std::size_t piece = pieces[turn++ % pieces.size()];
    const std::size_t end = piece == 0 ? bytes.size() : std::min(bytes.size(), pos + piece);
    const bool going = reader.feed(bytes.substr(pos, end - pos), sink);
    check(going != sink.ended, "feed's answer disagrees with the events");
    pos = end;
  }
  return sink.seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The head: taken only from the bytes given, within the bound.
  quorvel::Result<std::optional<quorvel::wire::ReplyHead>> head = quorvel::wire::parseReplyHead(input);
  if (head && *head) {
    check((*head)->headLength <= input.size(), "head longer than the bytes");
    check((*head)->headLength <= quorvel::wire::replyHeadLimit, "head past the bound");
    check(input.substr(0, (*head)->headLength).ends_with("\r\n\r\n"), "head without its empty line");
  }

  // The frames: the first two bytes choose the limit and the way they are split.
  const std::uint64_t limits[] = {0, 1, 125, 126, 65536, 1048576};
  const std::uint64_t limit = limits[data[0] % std::size(limits)];
  const std::size_t split = data[1];
  const auto whole = run(input, limit, {0});
  check(run(input, limit, {1}) == whole, "byte-at-a-time events differ");
  check(run(input, limit, {split % 13 + 1, split % 5 + 2, split % 3 + 1}) == whole, "split events differ");
  return 0;
}

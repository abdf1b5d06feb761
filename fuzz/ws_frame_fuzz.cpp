// libFuzzer target for the server's reader of the frames clients send (ws::MessageReader).
// Besides crashes and sanitizer reports it checks that the events do not depend on how the
// bytes are split into reads, and that every event keeps the reader's promises (sizes, reply
// frames).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ws/frame_codec.h"

namespace {

using quorvel::ws::MessageReader;
using Kind = MessageReader::Event::Kind;

struct Seen {
  Kind kind;
  std::string payload;
  std::string reply;
  bool operator==(const Seen&) const = default;
};

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "ws_frame_fuzz", what); }

// Feeds `input` in pieces whose sizes cycle through `pieces` (0: the rest at once).
std::vector<Seen> run(const std::string& input, std::uint64_t limit, std::size_t headroom,
                      const std::vector<std::size_t>& pieces) {
  std::string bytes = input;  // the reader unmasks in place
  MessageReader reader(limit, headroom);
  std::vector<Seen> seen;
  std::size_t pos = 0, turn = 0;
  while (pos < bytes.size()) {
    std::size_t piece = pieces[turn++ % pieces.size()];
    std::size_t end = piece == 0 ? bytes.size() : std::min(bytes.size(), pos + piece);
    while (pos < end) {
      std::size_t consumed = 0;
      auto event = reader.feed(std::span<char>(bytes.data() + pos, end - pos), consumed);
      check(consumed <= end - pos, "consumed more than given");
      pos += consumed;
      if (event.kind == Kind::NeedMore) {
        check(pos == end, "NeedMore left bytes unused");
        check(event.payload.empty() && event.reply.empty(), "NeedMore with content");
        break;
      }
      check(consumed > 0, "an event without consuming");
      switch (event.kind) {
        case Kind::Message:
          check(event.payload.size() >= headroom, "message shorter than its headroom");
          check(event.payload.size() - headroom <= limit, "message above the read limit");
          check(reader.idle(), "not idle after a message");
          break;
        case Kind::Ping:
        case Kind::Pong:
          check(event.payload.size() <= quorvel::ws::maxControlPayload, "control payload too long");
          break;
        case Kind::Fail:
          check(event.reply.size() >= 2 && event.reply.size() <= 2 + quorvel::ws::maxControlPayload,
                "reply size");
          check(static_cast<unsigned char>(event.reply[0]) == 0x88, "reply is no close frame");
          check(static_cast<unsigned char>(event.reply[1]) == event.reply.size() - 2,
                "reply length byte");
          break;
        case Kind::NeedMore:
          break;
      }
      if (event.kind == Kind::Message) event.payload.erase(0, headroom);
      seen.push_back({event.kind, std::move(event.payload), std::move(event.reply)});
      if (seen.back().kind == Kind::Fail) return seen;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the read limit and the way the rest is split.
  const std::uint64_t limits[] = {0, 1, 125, 126, 65536, 1048576};
  const std::uint64_t limit = limits[data[0] % std::size(limits)];
  const std::size_t headroom = data[0] / std::size(limits) % 16;
  const std::size_t split = data[1];
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  const auto whole = run(input, limit, headroom, {0});
  check(run(input, limit, headroom, {1}) == whole, "byte-at-a-time events differ");
  check(run(input, limit, headroom, {split % 13 + 1, split % 5 + 2, split % 3 + 1}) == whole,
        "split events differ");
  return 0;
}

/*
 * Cuts a server's byte stream into frames, checks each and passes the results to a sink. feed()
 * calls takeFrame() until it reports an incomplete frame or a stop; takeFrame() advances the view
 * past each frame it takes and leaves an incomplete one untouched. Unfinished bytes wait in
 * pending_ for the next piece, while message_ joins the payloads of a fragmented message, so a
 * split frame and a split message can be open at once.
 */
#include "wire/frame_reader.h"

#include "common/utf8.h"
#include "ws/frame_codec.h"

namespace quorvel::wire {
using ws::finBit;
using ws::lengthBits;
using ws::maskBit;
using ws::opcodeBits;
using ws::reservedBits;

void FrameReader::reset() {
  ended_ = false;
  fragmented_ = false;
  pending_.clear();
  message_.clear();
}

bool FrameReader::feed(std::string_view data, FrameSink& sink) {
  if (ended_) return false;
  if (pending_.empty()) {
    for (;;) {
      const Step step = takeFrame(data, sink);
      if (step == Step::stop) return false;
      if (step == Step::incomplete) break;
    }
    // What remains is the start of one frame, possibly nothing; only this part is copied.
    pending_.assign(data);
    return true;
  }
  // The split frame first, joined with just enough of `data` to see where it ends; a
  // frame's header is at most 10 bytes, its payload as long as it says.
  pending_.append(data);
  std::string_view joined(pending_);
  for (;;) {
    const Step step = takeFrame(joined, sink);
    if (step == Step::stop) return false;
    if (step == Step::incomplete) break;
  }
  // Drops the frames taken: with 30 bytes pending and 4 left in the view, the first 26 go. It
  // waits until the loop is over because the views given to the sink point into pending_.
  pending_.erase(0, pending_.size() - joined.size());
  return true;
}

FrameReader::Step FrameReader::takeFrame(std::string_view& data, FrameSink& sink) {
  auto fault = [&](std::string_view what) {
    ended_ = true;
    sink.onFault(what);
    return Step::stop;
  };
  if (data.size() < 2) return Step::incomplete;
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  if ((b0 & reservedBits) != 0) return fault("protocol error: reserved bits set");
  if ((b1 & maskBit) != 0) return fault("protocol error: bad MASK");
  const auto opcode = static_cast<ws::Opcode>(b0 & opcodeBits);
  const bool fin = (b0 & finBit) != 0;
  // The top bit of the four-bit opcode marks control frames: 8, 9 and 10 have it.
  const bool control = (b0 & 0x08) != 0;
  switch (opcode) {
    case ws::Opcode::Close:
    case ws::Opcode::Ping:
    case ws::Opcode::Pong:
      // Tested on the 7-bit field, so the markers for longer length forms fail here too.
      if ((b1 & lengthBits) > ws::maxControlPayload) return fault("protocol error: len > 125 for control");
      if (!fin) return fault("protocol error: FIN not set on control");
      break;
    case ws::Opcode::Text:
    case ws::Opcode::Binary:
      if (fragmented_) return fault("protocol error: data before FIN");
      break;
    case ws::Opcode::Continuation:
      if (!fragmented_) return fault("protocol error: continuation after FIN");
      break;
    default:
      return fault("protocol error: bad opcode " + std::to_string(b0 & opcodeBits));
  }
  std::uint64_t length = b1 & lengthBits;
  std::size_t header = 2;
  if (length == ws::length16) {
    if (data.size() < 4) return Step::incomplete;
    // High byte first: 0x01 0x00 gives 256.
    length = (std::uint64_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
    header = 4;
  } else if (length == ws::length64) {
    if (data.size() < 10) return Step::incomplete;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(data[i]);
    header = 10;
  }
  // Judged as the header arrives, before any of a too long message is kept.
  if (!control && (length > limit_ || length > limit_ - (fragmented_ ? message_.size() : 0))) {
    // With a limit of 100 and 70 bytes joined, a fragment of 40 fails because 40 > 30. Comparing
    // with what is left avoids a sum that could overflow, and message_ never outgrows the limit,
    // so the subtraction cannot wrap.
    return fault("message exceeds the read limit");
  }
  // The checks above ensure that the header is there, so this cannot wrap either.
  if (data.size() - header < length) return Step::incomplete;
  const std::string_view payload = data.substr(header, static_cast<std::size_t>(length));
  data.remove_prefix(header + static_cast<std::size_t>(length));

  switch (opcode) {
    case ws::Opcode::Ping:
      if (!sink.onPing(payload)) return Step::stop;
      return Step::frame;
    case ws::Opcode::Pong:
      return Step::frame;
    case ws::Opcode::Close: {
      // Set before the sink is called, since the callback may replace this reader.
      ended_ = true;
      if (payload.empty()) {
        sink.onClose(std::nullopt, {});
        return Step::stop;
      }
      if (payload.size() < 2) return fault("protocol error: close frame with a one-byte payload");
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
      if (!ws::validReceivedCloseCode(code)) return fault("protocol error: bad close code " + std::to_string(code));
      if (!validUtf8(payload.substr(2))) return fault("protocol error: invalid utf8 payload in close frame");
      sink.onClose(code, payload.substr(2));
      return Step::stop;
    }
    default:
      break;
  }
  // A message in one frame goes out where it lies and never passes through message_.
  if (opcode != ws::Opcode::Continuation && fin) {
    if (!sink.onMessage(payload)) return Step::stop;
    return Step::frame;
  }
  // A first fragment discards the previous message, which was left in place after its delivery.
  if (opcode != ws::Opcode::Continuation) message_.clear();
  message_.append(payload);
  // Updated before the sink runs, so no member is written after the callback.
  fragmented_ = !fin;
  if (fin && !sink.onMessage(message_)) return Step::stop;
  return Step::frame;
}

}  // namespace quorvel::wire

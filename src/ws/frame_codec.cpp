/*
 * Turns a stream of bytes into whole messages and control events, and builds the frames that go
 * out. feed() moves between two phases: it gathers a header, has headerFaults() judge the first
 * two bytes and startFrame() decode the rest, then passes payload to appendPayload() until
 * remaining_ is zero. Control payloads collect in control_ and data in message_, so a ping between
 * two fragments leaves the message untouched. Refusals and close frames end in fail(), after which
 * the reader yields nothing more. On the writing side, server and client frames share
 * writeFrameHeader().
 */
#include "ws/frame_codec.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

namespace quorvel::ws {
namespace {

// A small first reservation: a header may lie about its length, so memory beyond this
// is only committed as payload bytes actually arrive.
constexpr std::size_t initialReserveCap = 64 * 1024;

// The unassigned opcodes 11 to 15 would pass as well, but headerFaults() has refused them before
// this is asked.
bool isControl(unsigned op) { return op >= 8; }

// XORs `count` bytes with the mask key starting at key index `phase`, eight bytes at a
// time; memcpy keeps the wide loads free of alignment and aliasing trouble.
void unmask(char* bytes, std::size_t count, const std::array<unsigned char, 4>& key,
            std::uint8_t& phase) {
  if (count >= 8) {
    unsigned char pattern[8];
    // The pattern starts at the current phase, so a payload split anywhere goes on with the right
    // key byte: phase 1 gives key bytes 1 2 3 0 1 2 3 0. Pattern and data are loaded the same way,
    // so the machine's byte order doesn't matter.
    for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[(phase + i) & 3];
    std::uint64_t mask;
    std::memcpy(&mask, pattern, sizeof mask);
    std::size_t done = 0;
    for (; done + 8 <= count; done += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + done, sizeof word);
      word ^= mask;
      std::memcpy(bytes + done, &word, sizeof word);
    }
    // Eight is a multiple of the key length, so the phase is unchanged.
    bytes += done;
    count -= done;
  }
  // Handles the tail, and here the phase does move: 13 bytes from phase 0 are one word and five
  // single bytes, which leaves phase 1 for the next piece.
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key[phase]);
    phase = static_cast<std::uint8_t>((phase + 1) & 3);
  }
}

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out(frameHeaderSize(payload.size()) + payload.size(), '\0');
  std::size_t header = writeFrameHeader(out.data(), opcode, payload.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + header, payload.data(), payload.size());
  return out;
}

}  // namespace

// The headroom is kept in 32 bits, so it must be below 4 GiB.
MessageReader::MessageReader(std::uint64_t readLimit, std::size_t headroom, FrameSender sender)
    : readLimit_(readLimit), headroom_(static_cast<std::uint32_t>(headroom)), masked_(sender == FrameSender::client) {}

// Between two fragments the phase is Header with no byte read, so only fragmented_ tells that a
// message is still open.
bool MessageReader::idle() const {
  return phase_ == Phase::Header && headerHave_ == 0 && !fragmented_;
}

MessageReader::Event MessageReader::fail(std::string reply, std::string reason) {
  failed_ = true;
  // Swapping with an empty string gives the memory back, where clear() could keep the capacity of
  // a large unfinished message.
  std::string().swap(message_);
  Event event;
  event.kind = Event::Kind::Fail;
  event.reply = std::move(reply);
  event.reason = std::move(reason);
  return event;
}

// Needs two bytes in header_. All faults are gathered, not just the first: on a server between
// messages, 0xC1 0x05 gives "RSV1 set, bad MASK". The text also becomes the reason in the close
// frame.
std::string MessageReader::headerFaults() const {
  const unsigned char b0 = header_[0];
  const unsigned char b1 = header_[1];
  std::string faults;  // stays empty (no allocation) for a good header
  auto add = [&faults](std::string_view name) {
    if (!faults.empty()) faults += ", ";
    faults += name;
  };
  // No extension is negotiated, so every reserved bit is a fault.
  if (b0 & rsv1Bit) add("RSV1 set");
  if (b0 & rsv2Bit) add("RSV2 set");
  if (b0 & rsv3Bit) add("RSV3 set");
  const unsigned op = b0 & opcodeBits;
  switch (op) {
    case static_cast<unsigned>(Opcode::Close):
    case static_cast<unsigned>(Opcode::Ping):
    case static_cast<unsigned>(Opcode::Pong):
      // Judged on the 7-bit field: 126 and 127 announce longer lengths.
      if ((b1 & lengthBits) > maxControlPayload) add("len > 125 for control");
      if (!(b0 & finBit)) add("FIN not set on control");
      break;
    case static_cast<unsigned>(Opcode::Text):
    case static_cast<unsigned>(Opcode::Binary):
      // startFrame() would cut the unfinished message back to its headroom, so a new data frame
      // has to wait for the final continuation.
      if (fragmented_) add("data before FIN");
      break;
    case static_cast<unsigned>(Opcode::Continuation):
      if (!fragmented_) add("continuation after FIN");
      break;
    default:
      add("bad opcode " + std::to_string(op));
  }
  if (((b1 & maskBit) != 0) != masked_) add("bad MASK");
  return faults;
}

// Runs once headerNeed_ bytes are in header_. The mask key sits behind the length, so `at` ends at
// 2, 4 or 10 depending on the length form.
bool MessageReader::startFrame(Event& event) {
  fin_ = (header_[0] & finBit) != 0;
  opcode_ = static_cast<Opcode>(header_[0] & opcodeBits);
  std::uint64_t length = header_[1] & lengthBits;
  std::size_t at = 2;
  if (length == length16) {
    // Lengths arrive with the highest byte first: 0x01 0x00 is 256.
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (length == length64) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    at = 10;
  }
  if (masked_) std::memcpy(maskKey_.data(), header_.data() + at, maskKey_.size());
  maskPhase_ = 0;
  remaining_ = length;

  const unsigned op = static_cast<unsigned>(opcode_);
  if (isControl(op)) {
    control_.clear();
  } else {
    // declaredTotal_ never exceeds readLimit_, so the subtraction cannot wrap; a length
    // with the top bit set is refused whatever the limit.
    if ((length >> 63) != 0 || length > readLimit_ - declaredTotal_) {
      // The sum is checked on the header, before any of the frame's payload is stored: with a
      // limit of 100 and 60 declared, a fragment of 50 is refused because only 40 are left.
      event = fail(closeFrame(closeMessageTooBig), "message exceeds the read limit");
      return false;
    }
    declaredTotal_ += length;
    // Only a message's first frame sets up the buffer; a continuation appends behind what is
    // there. Reserving before the resize lets headroom and first payload share one allocation.
    if (opcode_ != Opcode::Continuation) {
      message_.reserve(headroom_ + static_cast<std::size_t>(std::min<std::uint64_t>(
                                       length, initialReserveCap)));
      message_.resize(headroom_);
    }
    // Covers both ends of a message: a first frame without FIN sets it, the final continuation
    // clears it. Control frames never get here, so they can't disturb it.
    fragmented_ = !fin_;
  }
  phase_ = Phase::Payload;
  return true;
}

// Unmasks in the caller's buffer, so the same bytes must not be passed twice. maskPhase_ carries
// the key position from one piece of a frame to the next.
void MessageReader::appendPayload(char* bytes, std::size_t count) {
  if (count == 0) return;
  if (masked_) unmask(bytes, count, maskKey_, maskPhase_);
  if (isControl(static_cast<unsigned>(opcode_))) {
    control_.append(bytes, count);
    return;
  }
  const std::size_t need = message_.size() + count;
  if (need > message_.capacity()) {
    // Double as bytes arrive, but never past what the headers declared, so an honest
    // message ends in a buffer of exactly its size.
    std::uint64_t capacity = std::max<std::uint64_t>(need, 2 * std::uint64_t{message_.capacity()});
    // With no headroom, 100000 bytes declared and a capacity of 65536, doubling would ask for
    // 131072 and the cap makes it 100000. The cap can't fall below `need`, since no more payload
    // is read than was declared.
    capacity = std::min<std::uint64_t>(capacity, headroom_ + declaredTotal_);
    message_.reserve(static_cast<std::size_t>(capacity));
  }
  message_.append(bytes, count);
}

MessageReader::Event MessageReader::finishControlFrame() {
  Event event;
  switch (opcode_) {
    case Opcode::Ping:
      event.kind = Event::Kind::Ping;
      event.payload = std::move(control_);
      control_ = std::string();
      return event;
    case Opcode::Pong:
      event.kind = Event::Kind::Pong;
      event.payload = std::move(control_);
      control_ = std::string();
      return event;
    // Only Close is left here, as headerFaults() lets no other control opcode through.
    default:
      break;
  }
  // Close: echo the status (without the reason), or an empty close when none came.
  if (control_.size() < 2) {
    Event echo = fail(emptyCloseFrame(), "close frame received without status");
    echo.closeEcho = true;
    return echo;
  }
  // The casts matter where char is signed: 0x03 0xE8 must give 1000, but 0xE8 as a negative char
  // would overwrite the high byte.
  const auto code = static_cast<std::uint16_t>(
      (static_cast<unsigned char>(control_[0]) << 8) | static_cast<unsigned char>(control_[1]));
  if (!validReceivedCloseCode(code)) {
    std::string fault = "bad close code " + std::to_string(code);
    return fail(closeFrame(closeProtocolError, fault), "protocol error: " + fault);
  }
  if (!validUtf8(std::string_view(control_).substr(2))) {
    constexpr std::string_view fault = "invalid utf8 payload in close frame";
    return fail(closeFrame(closeProtocolError, fault), "protocol error: " + std::string(fault));
  }
  Event echo = fail(closeFrame(code), "close frame received with status " + std::to_string(code));
  // Marks a proper close as opposed to a refusal; Connection skips the lingering close only when
  // this is set.
  echo.closeEcho = true;
  echo.closeCode = code;
  return echo;
}

MessageReader::Event MessageReader::feed(std::span<char> data, std::size_t& consumed) {
  consumed = 0;
  if (failed_) {
    Event event;
    event.kind = Event::Kind::Fail;
    // The reply stays empty, so a caller that sends each non-empty reply doesn't send a second
    // close frame.
    event.reason = "the reader has already failed";
    return event;
  }
  char* const bytes = data.data();
  const std::size_t size = data.size();
  std::size_t pos = 0;
  for (;;) {
    if (phase_ == Phase::Header) {
      // The first two bytes are gathered on their own because they decide how long the header is.
      if (headerHave_ < 2) {
        const std::size_t take = std::min<std::size_t>(2u - headerHave_, size - pos);
        std::memcpy(header_.data() + headerHave_, bytes + pos, take);
        headerHave_ = static_cast<std::uint8_t>(headerHave_ + take);
        pos += take;
        if (headerHave_ < 2) {
          consumed = pos;
          return {};
        }
        // Faults are judged on the first two bytes, before waiting for the rest.
        std::string faults = headerFaults();
        if (!faults.empty()) {
          consumed = pos;
          std::string reason = "protocol error: " + faults;
          return fail(closeFrame(closeProtocolError, faults), std::move(reason));
        }
        const unsigned length = header_[1] & lengthBits;
        // Ranges from 2 to 14, the size of header_: a masked frame with a 16-bit length needs 2 +
        // 2 + 4 = 8.
        headerNeed_ = static_cast<std::uint8_t>(2 + (length == length16 ? 2 : length == length64 ? 8 : 0) +
                                                (masked_ ? maskKeySize : 0));
      }
      const std::size_t take = std::min<std::size_t>(headerNeed_ - headerHave_, size - pos);
      std::memcpy(header_.data() + headerHave_, bytes + pos, take);
      headerHave_ = static_cast<std::uint8_t>(headerHave_ + take);
      pos += take;
      if (headerHave_ < headerNeed_) {
        consumed = pos;
        return {};
      }
      Event refusal;
      if (!startFrame(refusal)) {
        consumed = pos;
        return refusal;
      }
    }

    // For an empty frame this takes nothing and falls through, so the frame completes on its last
    // header byte without waiting for more data.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - pos));
    appendPayload(bytes + pos, take);
    pos += take;
    remaining_ -= take;
    if (remaining_ > 0) {
      consumed = pos;
      return {};
    }
    // Reset before any event is returned, so that the next call starts at a new header.
    phase_ = Phase::Header;
    headerHave_ = 0;
    headerNeed_ = 2;
    // Must come before the look at fin_: control frames have FIN set too, and a ping between
    // fragments would otherwise deliver the half-read message.
    if (isControl(static_cast<unsigned>(opcode_))) {
      consumed = pos;
      return finishControlFrame();
    }
    if (fin_) {
      consumed = pos;
      Event event;
      event.kind = Event::Kind::Message;
      event.payload = std::move(message_);
      message_ = std::string();  // keep no large buffer between messages
      // Reset per message, not per frame, so that the read limit holds for the sum of the
      // fragments.
      declaredTotal_ = 0;
      return event;
    }
    if (pos == size) {
      consumed = pos;
      return {};
    }
  }
}

// Must choose the same form as writeFrameHeader(), since buffers are sized by one and filled by
// the other: 125 gives 2, 126 and 65535 give 4, 65536 gives 10.
std::size_t frameHeaderSize(std::uint64_t payloadSize) {
  if (payloadSize <= maxControlPayload) return 2;
  if (payloadSize <= 0xffff) return 4;
  return 10;
}

std::size_t writeFrameHeader(char* out, Opcode opcode, std::uint64_t payloadSize) {
  out[0] = static_cast<char>(finBit | static_cast<unsigned char>(opcode));
  if (payloadSize <= maxControlPayload) {
    out[1] = static_cast<char>(payloadSize);
    return 2;
  }
  if (payloadSize <= 0xffff) {
    out[1] = static_cast<char>(length16);
    out[2] = static_cast<char>(payloadSize >> 8);
    out[3] = static_cast<char>(payloadSize & 0xff);
    return 4;
  }
  out[1] = static_cast<char>(length64);
  // Highest byte first: 65536 is written as 00 00 00 00 00 01 00 00.
  for (std::size_t i = 0; i < 8; ++i)
    out[2 + i] = static_cast<char>((payloadSize >> (56 - 8 * i)) & 0xff);
  return 10;
}


std::string pongFrame(std::string_view payload) {
  return frame(Opcode::Pong, payload.substr(0, maxControlPayload));
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + reason.size());
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  // The code takes two of the 125 bytes, which leaves 123 for the reason.
  payload.resize(std::min(payload.size(), maxControlPayload));
  return frame(Opcode::Close, payload);
}

std::string emptyCloseFrame() { return frame(Opcode::Close, {}); }

std::string maskedFrame(Opcode opcode, std::string_view payload, const MaskKey& key) {
  std::string out;
  appendMaskedFrame(out, opcode, payload, key);
  return out;
}

// `payload` must not point into `out`, because the resize may move its buffer. For the same reason
// frameStart is taken only afterwards. Five bytes of payload add 2 + 4 + 5 = 11.
void appendMaskedFrame(std::string& out, Opcode opcode, std::string_view payload, const MaskKey& key) {
  std::size_t at = out.size();
  out.resize(at + frameHeaderSize(payload.size()) + maskKeySize + payload.size());
  char* frameStart = out.data() + at;
  at += writeFrameHeader(frameStart, opcode, payload.size());
  // The length field uses only the low seven bits, so setting the mask bit leaves it intact.
  frameStart[1] = static_cast<char>(frameStart[1] | maskBit);
  std::memcpy(out.data() + at, key.data(), maskKeySize);
  at += maskKeySize;
  if (!payload.empty()) std::memcpy(out.data() + at, payload.data(), payload.size());
  // Masking and unmasking are the same XOR.
  std::uint8_t phase = 0;
  // Masks the copy in `out`, so the caller's payload stays as it was.
  unmask(out.data() + at, payload.size(), key, phase);
}

std::string maskedCloseFrame(std::uint16_t code, const MaskKey& key) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return maskedFrame(Opcode::Close, std::string_view(payload, 2), key);
}

bool validReceivedCloseCode(std::uint16_t code) {
  // 1004-1006 and 1015 are reserved and never sent on the wire; 1014 is unassigned.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// The qualified name is needed: a plain validUtf8 would find this function and call itself without
// end.
bool validUtf8(std::string_view text) { return quorvel::validUtf8(text); }

}  // namespace quorvel::ws

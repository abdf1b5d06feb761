#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// WebSocket framing (RFC 6455) without I/O: an incremental reader of frames that yields
// whole messages, and writers of server frames (unmasked) and client frames (masked).
namespace quorvel::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr std::size_t maxControlPayload = 125;
inline constexpr std::size_t maxFrameHeader = 10;  // server frames (unmasked)
inline constexpr std::size_t maskKeySize = 4;

// Which frames a reader accepts: a server reads its clients' frames, which must be masked;
// a client reads its server's, which must not be.
enum class FrameSender : bool { client, server };

using MaskKey = std::array<unsigned char, maskKeySize>;

// The bits of a frame's first two bytes, and the two length values that announce a longer
// length after them.
inline constexpr unsigned char finBit = 0x80;
inline constexpr unsigned char rsv1Bit = 0x40;
inline constexpr unsigned char rsv2Bit = 0x20;
inline constexpr unsigned char rsv3Bit = 0x10;
inline constexpr unsigned char reservedBits = rsv1Bit | rsv2Bit | rsv3Bit;
inline constexpr unsigned char opcodeBits = 0x0f;
inline constexpr unsigned char maskBit = 0x80;
inline constexpr unsigned char lengthBits = 0x7f;
inline constexpr unsigned char length16 = 126;
inline constexpr unsigned char length64 = 127;

// Close status codes.
inline constexpr std::uint16_t closeNormal = 1000;
inline constexpr std::uint16_t closeProtocolError = 1002;
inline constexpr std::uint16_t closeMessageTooBig = 1009;
inline constexpr std::uint16_t closeServiceRestart = 1012;

// Incremental reader of frames from one kind of sender. Pure: no I/O, no clock.
//
// Text and binary messages are both delivered as Message (the kind is not kept and
// the bytes are not checked for UTF-8). Ping and pong frames, also those arriving
// between the fragments of a message, are delivered as events of their own without
// disturbing the message in progress. A close frame, a protocol error or a message
// above the read limit ends the reading with Fail, carrying the close frame to send.
class MessageReader {
 public:
  // readLimit: the most payload bytes one message may declare, summed over its
  // fragments as their headers arrive; exactly readLimit is accepted.
  // headroom: Message payloads are delivered with `headroom` unspecified leading
  // bytes before the message bytes, so the caller can write a frame header and a
  // prefix in front without copying.
  // sender: whose frames are read; a frame whose mask bit doesn't fit is a "bad MASK".
  explicit MessageReader(std::uint64_t readLimit, std::size_t headroom = 0,
                         FrameSender sender = FrameSender::client);

  struct Event {
    enum class Kind { NeedMore, Message, Ping, Pong, Fail };
    Kind kind = Kind::NeedMore;
    std::string payload;  // Message: headroom bytes + the whole message (fragments joined);
                          // Ping/Pong: the control payload (no headroom)
    std::string reply;    // Fail: the complete frame to send before giving up: the close echo,
                          // the 1009 close, or the 1002 close with the fault names; empty if none
    std::string reason;   // Fail: a short description for diagnostics (not sent)
    bool closeEcho = false;  // Fail: the peer closed properly, and reply echoes its close
    std::uint16_t closeCode = 0;  // Fail with closeEcho: the peer's status code (0: none given)
  };

  // Consumes bytes of `data` (unmasking them in place) until one event completes or
  // the data runs out; `consumed` says how many bytes were used. Call again with the
  // remaining bytes. Partial headers and payloads are kept inside the reader, so data
  // may arrive in pieces of any size, down to one byte. NeedMore means all of `data`
  // was used. After a Fail the reader is spent: a further call consumes nothing and
  // returns Fail with an empty reply.
  Event feed(std::span<char> data, std::size_t& consumed);

  // True while no message, frame or control payload is partly read.
  bool idle() const;

 private:
  enum class Phase : std::uint8_t { Header, Payload };

  // Judges the first two header bytes; returns the joined fault names ("" if none).
  std::string headerFaults() const;
  // Finishes a complete header; returns false (with `event` set to Fail) on a limit breach.
  bool startFrame(Event& event);
  void appendPayload(char* bytes, std::size_t count);
  Event finishControlFrame();
  Event fail(std::string reply, std::string reason);

  // Every connection holds a reader: the small fields are ordered to share words.
  std::uint64_t readLimit_;
  std::uint32_t headroom_;
  bool masked_;  // frames must carry a mask key (sent by a client)

  Phase phase_ = Phase::Header;
  bool failed_ = false;
  std::uint8_t headerHave_ = 0;
  std::uint8_t headerNeed_ = 2;
  std::array<unsigned char, 14> header_{};  // 2 + 8 (length) + 4 (mask key)

  // The frame whose payload is being read.
  Opcode opcode_ = Opcode::Continuation;
  bool fin_ = false;
  std::uint8_t maskPhase_ = 0;  // index into maskKey_ of the next payload byte
  std::array<unsigned char, 4> maskKey_{};
  // Of the message being read: a data frame without FIN has been read and the final
  // continuation has not, so only continuations may follow.
  bool fragmented_ = false;
  std::uint64_t remaining_ = 0;

  // The message being read.
  std::uint64_t declaredTotal_ = 0;  // payload lengths declared by the message's frames so far
  std::string message_;              // headroom_ bytes, then the payload read so far

  std::string control_;  // the control frame's payload so far (at most 125 bytes)
};

// Writes the header of an unfragmented server frame (FIN set, no mask) for `opcode`
// with `payloadSize` bytes into `out`, which must have room for maxFrameHeader
// bytes; returns the header length (2, 4 or 10). Cannot fail.
std::size_t writeFrameHeader(char* out, Opcode opcode, std::uint64_t payloadSize);
// The header length writeFrameHeader uses for `payloadSize`.
std::size_t frameHeaderSize(std::uint64_t payloadSize);

// Complete unfragmented server control frames.
// `payload` longer than maxControlPayload is cut (a received ping never is).
std::string pongFrame(std::string_view payload);
// Close frame with a status code and reason; the payload (code + reason) is cut to
// maxControlPayload bytes.
std::string closeFrame(std::uint16_t code, std::string_view reason = {});
// Close frame without payload.
std::string emptyCloseFrame();

// A complete unfragmented client frame (FIN set) carrying `payload` masked with `key`.
// Cannot fail. The key must be unpredictable to the network (RFC 6455 section 5.3);
// choosing it is the caller's job.
std::string maskedFrame(Opcode opcode, std::string_view payload, const MaskKey& key);
// The same frame appended to `out`: no allocation once `out` has grown to its working size.
void appendMaskedFrame(std::string& out, Opcode opcode, std::string_view payload, const MaskKey& key);
// A client's close frame with a status code and no reason.
std::string maskedCloseFrame(std::uint16_t code, const MaskKey& key);

// Whether a status code received in a close frame is acceptable: 1000-1003,
// 1007-1013 and 3000-4999.
bool validReceivedCloseCode(std::uint16_t code);
// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool validUtf8(std::string_view text);

}  // namespace quorvel::ws

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading a server's frames on the client side, without I/O and without copying what
// arrives whole.
namespace quorvel::wire {

// Receives what a FrameReader finds. Views point into the bytes fed or into the reader's
// own buffers and are valid only during the call.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One whole text or binary message (fragments joined); false stops the reading.
  virtual bool onMessage(std::string_view payload) = 0;
  virtual bool onPing(std::string_view payload) = 0;
  // A close frame with a valid status (absent: the frame had none) and reason; reading ends.
  virtual void onClose(std::optional<std::uint16_t> code, std::string_view reason) = 0;
  // The server broke the protocol: `fault` names how; reading ends.
  virtual void onFault(std::string_view fault) = 0;
};

// An incremental reader of the frames a server sends (unmasked, RFC 6455): feed() takes
// bytes in pieces of any size, down to one byte. A frame that arrives whole within one
// piece is handed on where it lies; only a frame split across pieces, and the fragments of
// a message, are kept, in buffers that keep their capacity, so that steady traffic costs no
// allocation. Reserved bits, masked frames, unknown opcodes, control frames above 125
// bytes or fragmented, continuations out of order, close frames with a bad status or
// reason, and messages above the limit are faults.
class FrameReader {
 public:
  // messageLimit: the most payload bytes one message may declare over its fragments.
  explicit FrameReader(std::uint64_t messageLimit) : limit_(messageLimit) {}

  // Reads the frames in `data` and hands them to `sink`. False once the reading ended: a
  // close frame, a fault, or the sink said stop; later calls then do nothing.
  bool feed(std::string_view data, FrameSink& sink);
  // Forgets everything, for a new connection; buffers keep their capacity.
  void reset();
  bool ended() const { return ended_; }

 private:
  enum class Step { frame, incomplete, stop };
  // Takes the first frame of `data` if it is whole.
  Step takeFrame(std::string_view& data, FrameSink& sink);

  std::uint64_t limit_;
  bool ended_ = false;
  bool fragmented_ = false;  // a message without FIN is being joined
  std::string pending_;      // the start of a frame that did not arrive whole
  std::string message_;      // the fragments so far
};

}  // namespace quorvel::wire

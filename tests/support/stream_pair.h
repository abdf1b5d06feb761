#pragma once
// A server-side net::Stream over one end of a socket pair, on an event loop the test runs
// itself, with the other end in the test's hands: it sends the client's bytes, reads what
// the server side wrote, stops reading to stall the writer, shrinks the buffers to force
// partial writes, or closes. The unit tests of the writer and the relay session use it.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"
#include "ws/frame_codec.h"

namespace quorvel::test {

// One write or batched send a RecordingTransport passed on, and its outcome.
struct SendRecord {
  std::size_t offered = 0;  // bytes in the buffers handed over
  int buffers = 0;
  bool batched = false;  // sent by a net::SendBatch (prepareSend, then finishSend)
  net::IoResult result;
};

// A plain transport that records its sends and otherwise behaves as net::PlainTransport.
class RecordingTransport final : public net::Transport {
 public:
  RecordingTransport(int fd, std::shared_ptr<std::vector<SendRecord>> sends)
      : plain_(fd), sends_(std::move(sends)) {}
  net::IoResult read(char* buffer, std::size_t size) override { return plain_.read(buffer, size); }
  net::IoResult write(const iovec* buffers, int count) override;
  void shutdownWrite() override { plain_.shutdownWrite(); }
  bool mayHoldInput() const override { return false; }
  std::span<const iovec> prepareSend(const iovec* buffers, int count) override;
  net::IoResult finishSend(net::IoResult sent) override;
  int sendDescriptor() const override { return plain_.sendDescriptor(); }

 private:
  net::PlainTransport plain_;
  std::shared_ptr<std::vector<SendRecord>> sends_;
  SendRecord preparing_;
};

class StreamPair {
 public:
  explicit StreamPair(boost::asio::io_context& loop);
  ~StreamPair();
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  // The server side, once (null after that). It owns its end of the pair.
  std::unique_ptr<net::Stream> takeStream() { return std::move(stream_); }
  // Every send of the server side so far, in order.
  const std::vector<SendRecord>& sends() const { return *sends_; }

  // The peer's end. Sends what the socket takes now; readAvailable() sends the rest as the
  // server side reads on (it reads only while the test runs the loop).
  void send(std::string_view bytes);
  // Adds what the server side has sent by now to received(), without waiting, after
  // sending on what send() left.
  void readAvailable();
  std::string& received() { return received_; }
  // The server side has ended its sending (end of stream or reset seen by a read).
  bool ended() const { return ended_; }
  // Keeps at most a few KiB in flight between the ends, so that big writes are partial and
  // block as soon as the peer stops reading. Call before the stream is in use.
  void shrinkBuffers();
  void closePeer();

 private:
  int server_ = -1;  // owned by stream_ (or whoever took it)
  int peer_ = -1;
  std::shared_ptr<std::vector<SendRecord>> sends_;
  std::unique_ptr<net::Stream> stream_;
  std::string unsent_;
  std::string received_;
  bool ended_ = false;

  void sendOn();
};

// Runs `loop` until `done()` holds (checked between handlers, and while the loop is idle)
// or `limit` passes; true when done() held.
bool runUntil(boost::asio::io_context& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(5));

// A frame as the server sends it: unfragmented, unmasked.
std::string serverFrame(ws::Opcode opcode, std::string_view payload);

// Takes the first complete server frame off the front of `bytes`; nullopt while incomplete.
struct PeerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};
std::optional<PeerFrame> takeFrame(std::string& bytes);

}  // namespace quorvel::test

#pragma once
// One WebSocket connection's reader, writer and closer put together as the relay's session
// puts them, with what reaches the owner recorded. Like the session, it closes when reading
// ends.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/loop_turn.h"
#include "net/stream.h"
#include "ws/closer.h"
#include "ws/reader.h"
#include "ws/writer.h"

namespace quorvel::test {

using ws::Closer;
using ws::MessageSink;
using ws::Reader;
using ws::SharedFrame;
using ws::Writer;
using ws::WriterOwner;

// A frame that counts its releases.
class CountedFrame final : public SharedFrame {
 public:
  explicit CountedFrame(std::string bytes) : SharedFrame({}), storage_(std::move(bytes)) { setBytes(storage_); }
  void release() noexcept override { ++releases; }
  int releases = 0;

 private:
  std::string storage_;
};

class TestConnection final : public std::enable_shared_from_this<TestConnection>,
                             private MessageSink,
                             private WriterOwner {
 public:
  TestConnection(std::unique_ptr<net::Stream> stream, std::uint64_t readLimit, std::size_t headroom)
      : stream_(std::move(stream)),
        writer(*stream_, net::LoopTurn::of(stream_->socket().get_executor().context()), *this),
        reader(writer, *this, readLimit, headroom),
        closer(reader, writer) {}

  void start() {
    writer.start();
    reader.start();
  }
  // Queues a frame and wakes the writer when it was idle, as a room does.
  void queue(SharedFrame& frame) {
    if (writer.enqueue(frame)) writer.wake();
  }
  void closeWith(std::uint16_t code, std::string_view reason) { closer.closeWith(code, reason, shared_from_this()); }

 private:
  std::unique_ptr<net::Stream> stream_;

 public:
  Writer writer;
  Reader reader;
  Closer closer;
  std::vector<std::string> messages;
  int readEnds = 0;
  int writeFailures = 0;
  bool finished = false;

 private:
  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
  void onMessage(std::string message) override { messages.push_back(std::move(message)); }
  void onReadEnd() override {
    ++readEnds;
    closer.finish(shared_from_this(), [this] { finished = true; });
  }
  void onWriteFailure() override { ++writeFailures; }
};

}  // namespace quorvel::test

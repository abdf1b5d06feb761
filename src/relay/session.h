#pragma once
// The life of a message, hop by hop (docs/ARCHITECTURE.md tells the same at more length):
//   net/asio_internals.cpp  ReadingWaitOp::perform     a plain connection's wait reads its next bytes
//                           ReadingWaitOp::complete    inside the loop's turn (LoopTurn::beginReading)
//   ws/reader.cpp           Reader::onReadingWait, readAvailable → consume → MessageReader::feed
//   relay/session.cpp       Session::onMessage         pauses reading; the message bucket's wait
//                           takeByteTokens              the byte bucket's wait (waitThen: a timer)
//                           relayMessage                header + "alias: " into the headroom, once
//   relay/room.cpp          Room::broadcast             one pass under the room's lock = one order
//   ws/writer.cpp           Writer::enqueue             the frame's pointer joins each member's queue
//                           Writer::wake               → the loop's turn: net::LoopTurn::schedule
//   net/loop_turn.cpp       LoopTurn::schedule          the writers' turn: at the end of the reading
//                                                       (endReading) or posted; a busy writer's after
//                                                       the 400 µs window
//                           runWriters / runWritersBatched → TurnWriter::nextWrite (ws::Writer) gathers
//                                                       the queue
//   net/send_batch.cpp      SendBatch::run              one io_uring submission for the turn
//   ws/writer.cpp           Writer::afterWrite          blocked: the 5 s drop (deadline_) is armed
//                           releaseBatch                → Session::Outgoing::release, the countdown
//   relay/session.cpp       Session::delivered          the last release: resumeReading()
// Limits: common/limits.h.
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "net/loop_turn.h"
#include "net/stream.h"
#include "relay/admission.h"
#include "relay/rate.h"
#include "relay/room.h"
#include "ws/closer.h"
#include "ws/reader.h"
#include "ws/writer.h"

namespace quorvel::relay {

struct Relay;

// One client in its room, from the handshake reply to the closed connection: it reads the
// client's messages, waits for their tokens, frames each one once, hands it to the room and
// reads on only when every other member has written or dropped it. On the way out it leaves
// the room, closes the connection and then gives the address slot back.
//
// The connection's three parts are its members: a ws::Reader hands it the client's messages
// (ws::MessageSink), a ws::Writer sends what the room delivers and tells it of a failed write
// (ws::WriterOwner), and a ws::Closer ends the connection. The room sees it as a Member.
class Session final : public std::enable_shared_from_this<Session>,
                      public Member,
                      private ws::MessageSink,
                      private ws::WriterOwner {
 public:
  Session(std::unique_ptr<net::Stream> stream, Relay& relay, AddressLimiter::Slot slot, std::string roomName,
          std::string alias);

  // Enters the room. Frames for the session wait until start().
  void enter();
  // Lets the writer and the reader go; the handshake reply must be on the wire first.
  void start();
  // Leaves the room and closes without having started (the handshake reply failed).
  void abandon();
  net::Stream& stream() { return *stream_; }

  bool deliver(ws::SharedFrame& frame) override { return writer_.enqueue(frame); }
  void wake() override { writer_.wake(); }
  void closeWith(std::uint16_t code, std::string_view reason) override {
    closer_.closeWith(code, reason, shared_from_this());
  }

 private:
  // The client's message from the moment it is read until every other member has it: held
  // while it waits for its tokens, then framed in place and handed out, and the session waits
  // for its countdown.
  class Outgoing final : public Fanout {
   public:
    explicit Outgoing(Session& owner) : Fanout({}), owner_(owner) {}
    void hold(std::string message) { storage_ = std::move(message); }
    // The message held, with the reader's headroom in front.
    std::string& message() { return storage_; }
    // Sends the frame at `offset` in the message, `length` bytes, from now on.
    void load(std::size_t offset, std::size_t length);
    void addRecipients(std::size_t count) override { pending_.fetch_add(count, std::memory_order_relaxed); }
    void release() noexcept override;
    // Drops the sender's own count; true when nobody else holds the frame any more.
    bool releaseOwn() { return pending_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    void clear() {
      setBytes({});
      std::string().swap(storage_);
    }

   private:
    Session& owner_;
    std::string storage_;
    std::atomic<std::size_t> pending_{0};
  };

  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
  void onMessage(std::string message) override;
  void onReadEnd() override;
  void onWriteFailure() override;

  net::Socket::executor_type executor() { return stream_->socket().get_executor(); }
  net::LoopTurn& turn() { return writer_.ownTurn(); }

  // The time of the rate limits (Relay::clock).
  double secondsNow() const;
  void waitThen(double seconds, void (Session::*next)());
  void takeByteTokens();
  void relayMessage();
  // Once every member has its frame: reading goes on from the event loop, never from inside
  // whatever released the last count. Within a reading on the session's own loop, at the end
  // of that reading (readOn_, deferred with net::LoopTurn::deferToEndOfReading); otherwise by
  // a post.
  void goOnAfterDelivery();
  void postDelivered();
  void delivered();
  void exitRoom();

  std::unique_ptr<net::Stream> stream_;
  ws::Writer writer_;
  ws::Reader reader_;
  ws::Closer closer_;
  Relay& relay_;
  AddressLimiter::Slot slot_;
  const std::string roomName_;
  const std::string alias_;
  // Charged to the byte rate with every message, besides the payload: the alias and ": ",
  // and with --redis the room's channel name, which goes to Redis with each message.
  const std::uint32_t owedPerMessage_;
  bool inRoom_ = false;
  std::shared_ptr<Room> room_;
  TokenBucket messages_;
  TokenBucket bytes_;
  Outgoing outgoing_;
  // Reading on, as work run at the end of the reading that completed the delivery.
  class ReadOn final : public net::AfterReadyEvents {
   public:
    explicit ReadOn(Session& owner) : owner_(owner) {}
    void afterReadyEvents(bool lastReady) override;

   private:
    Session& owner_;
  };
  ReadOn readOn_{*this};
  // Held while a frame is out, so late releases always find the session alive.
  std::shared_ptr<Session> selfWhileDelivering_;
  std::unique_ptr<boost::asio::steady_timer> timer_;  // only for rate waits
};

}  // namespace quorvel::relay

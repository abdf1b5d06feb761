#include "ws/closer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "net/loop_turn.h"
#include "ws/frame_codec.h"
#include "ws/reader.h"
#include "ws/writer.h"

namespace quorvel::ws {

void Closer::closeWith(std::uint16_t code, std::string_view reason, std::shared_ptr<void> keep) {
  boost::asio::post(writer_.stream().socket().get_executor(),
                    [this, keep = std::move(keep), frame = closeFrame(code, reason)]() mutable {
                      if (reader_.ended() || writer_.closeQueued()) return;  // closing already
                      writer_.queueClose(std::move(frame));
                    });
}

void Closer::finish(std::shared_ptr<void> keep, std::function<void()> done) {
  boost::asio::co_spawn(writer_.stream().socket().get_executor(), closeGracefully(),
                        [keep = std::move(keep), done = std::move(done)](std::exception_ptr) { done(); });
}

boost::asio::awaitable<void> Closer::closeGracefully() {
  writer_.refuseFrames();
  co_await writer_.waitForCloseFrame();
  bool linger = writer_.closeSent() && !writer_.failed();
  bool writable = !writer_.failed();
  writer_.dropAll();
  net::Stream& stream = writer_.stream();
  // Lingering waits for the peer's end so that input arriving late can't reset the
  // connection under our last frame. A plain peer that closed properly and sent nothing
  // after its close frame has no such input: closing now sends our FIN after the echo all
  // the same, and saves the shutdown, the wait and its timer. TLS peers answer our
  // close_notify, so they get the lingering close.
  if (linger && !(reader_.peerClosedCleanly() && !stream.transport().mayHoldInput())) {
    co_await stream.lingerAndClose(writer_.ownTurn().timing().controlTimeout);
  } else if (writable) {
    // The peer ended the connection (a TLS peer perhaps with its close_notify): ours goes
    // back before the close.
    stream.endAndClose();
  }
  stream.close();
}

}  // namespace quorvel::ws

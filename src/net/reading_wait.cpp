/*
 * Adapts the callback-style reading wait to a coroutine: the coroutine's completion handler is
 * wrapped in a target, whose callback drops the bytes and resumes the coroutine with the error
 * code alone.
 */
#include "net/reading_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/loop_turn.h"

namespace quorvel::net {

boost::asio::awaitable<boost::system::error_code> discardingWait(Socket& socket) {
  using Signature = void(boost::system::error_code);
  // With use_awaitable alone an error, eof included, would be thrown; as_tuple returns it as a
  // value.
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), Signature>(
      [&socket](auto handler) {
        using Handler = decltype(handler);
        // Runs on the socket's loop, like the coroutine that waits.
        struct Resume final : ReadingWaitTarget {
          explicit Resume(Handler h) : handler(std::move(h)) {}
          void onReadingWait(const boost::system::error_code& ec, char*, std::size_t, bool) override {
            std::move(handler)(ec);
          }
          Handler handler;
        };
        // The wait holds the only reference to the target, and so keeps the suspended coroutine's
        // handler alive.
        startReadingWait(LoopTurn::of(socket.get_executor().context()), socket,
                         std::make_shared<Resume>(std::move(handler)));
      },
      token);
  co_return ec;
}

}  // namespace quorvel::net

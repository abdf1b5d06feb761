/*
 * Drives an asynchronous Beast WebSocket stream as a blocking client. Each operation starts
 * asynchronously and stores its outcome through a handler, while one shared loop runs the private
 * io_context until that outcome appears or a deadline passes. No background thread exists, so the
 * connection makes progress only inside a call. A read may outlive the call that began it; its
 * event is kept until the next read collects it.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace quorvel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  bool readPending = false;
  std::optional<WsEvent> readDone;

  // Runs handlers until done() or the deadline; false on the deadline.
  template <class Done>
  bool runUntil(Done done, Clock::time_point deadline) {
    // The condition is tested before the clock, so an outcome already stored counts even when the
    // deadline has passed. Handlers of other operations run here too: a pending read can finish
    // during a write.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // An io_context that ran out of work stays stopped, and run_one_until would then return at
      // once without running newly started operations.
      ioc.restart();
      ioc.run_one_until(deadline);
    }
    return true;
  }

  // Needs readPending false and readDone empty on entry, since Beast allows one outstanding read
  // and the handler overwrites readDone. The handler captures this, so the Impl must outlive the
  // read.
  void startRead() {
    readPending = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      readPending = false;
      WsEvent e;
      if (!ec) {
        e.kind = WsEvent::Kind::message;
        e.text = ws.got_text();
        e.data = beast::buffers_to_string(buffer.data());
        // Without this the next message would be appended to the bytes of this one.
        buffer.consume(buffer.size());
      } else if (ec == websocket::error::closed) {
        e.kind = WsEvent::Kind::closed;
        e.closeCode = ws.reason().code;
        e.closeReason = std::string(ws.reason().reason.c_str());
      } else {
        e.kind = WsEvent::Kind::ended;
        e.error = ec.message();
      }
      readDone = std::move(e);
    });
  }

  Result<void> write(std::string_view payload, bool text, std::chrono::milliseconds timeout) {
    ws.text(text);
    std::optional<beast::error_code> result;
    ws.async_write(asio::buffer(payload.data(), payload.size()),
                   [&result](beast::error_code ec, std::size_t) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, Clock::now() + timeout)) {
      // The write can't be left pending: it refers to the caller's payload.
      beast::error_code ignored;
      // Closing the socket makes the write complete with an error; the second loop gives its
      // handler up to a second to run while result and the payload still exist.
      ws.next_layer().close(ignored);
      runUntil([&] { return result.has_value(); }, Clock::now() + std::chrono::seconds(1));
      return Error("websocket write: timed out");
    }
    if (*result) return Error("websocket write: " + result->message());
    return {};
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the socket cancels a pending read, and the loop then lets its handler run while the Impl
// it uses is still alive, for at most 200 ms.
WsClient::~WsClient() {
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
  impl_->runUntil([this] { return !impl_->readPending; }, Clock::now() + std::chrono::milliseconds(200));
}

Result<std::unique_ptr<WsClient>> WsClient::connect(std::uint16_t port, std::string_view target,
                                                    std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // One deadline covers both stages: with 5 s given and 1 s spent connecting, 4 s remain for the
  // handshake.
  auto deadline = Clock::now() + timeout;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);

  std::optional<beast::error_code> connected;
  impl->ws.next_layer().async_connect(endpoint, [&](beast::error_code ec) { connected = ec; });
  if (!impl->runUntil([&] { return connected.has_value(); }, deadline)) return Error("connect: timed out");
  if (*connected) return Error("connect: " + connected->message());
  impl->ws.next_layer().set_option(tcp::no_delay(true));
  // Accepts messages up to 64 MiB (67,108,864 bytes); a larger one fails the read, which yields an
  // ended event.
  impl->ws.read_message_max(64u << 20);

  websocket::response_type response;
  std::optional<beast::error_code> shaken;
  impl->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), std::string(target),
                           [&](beast::error_code ec) { shaken = ec; });
  if (!impl->runUntil([&] { return shaken.has_value(); }, deadline)) return Error("handshake: timed out");
  if (*shaken) {
    return Error("handshake: " + shaken->message() + " (status " + std::to_string(response.result_int()) +
                 ", body \"" + response.body() + "\")");
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Result<void> WsClient::sendText(std::string_view payload, std::chrono::milliseconds timeout) {
  return impl_->write(payload, true, timeout);
}

Result<void> WsClient::sendBinary(std::string_view payload, std::chrono::milliseconds timeout) {
  return impl_->write(payload, false, timeout);
}

void WsClient::setAutoFragment(bool on) { impl_->ws.auto_fragment(on); }

WsEvent WsClient::read(std::chrono::milliseconds timeout) {
  // A read left over from a timed-out call is resumed, and an event that arrived during another
  // operation is returned without starting a new read.
  if (!impl_->readPending && !impl_->readDone) impl_->startRead();
  if (!impl_->runUntil([this] { return impl_->readDone.has_value(); }, Clock::now() + timeout)) {
    return WsEvent{};
  }
  WsEvent e = std::move(*impl_->readDone);
  impl_->readDone.reset();
  return e;
}

Result<void> WsClient::close(std::chrono::milliseconds timeout) {
  std::optional<beast::error_code> result;
  impl_->ws.async_close(websocket::close_code::normal, [&result](beast::error_code ec) { result = ec; });
  auto deadline = Clock::now() + timeout;
  if (!impl_->runUntil([&] { return result.has_value(); }, deadline)) return Error("websocket close: timed out");
  if (*result) return Error("websocket close: " + result->message());
  return {};
}

}  // namespace quorvel::test

/*
 * Turns SIGTERM and SIGINT into either a timed drain or an immediate end, with the signal waits
 * running as handlers on the accepting loop. The first signal stops accepting, starts the closes
 * and spawns a coroutine that polls the open-connection counts until they reach zero or the
 * timeout passes, then calls finished. The plan is held by shared_ptr, because the signal handler
 * and that coroutine both outlive the call that installed them.
 */
#include "server/drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "common/flag_set.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/readiness.h"
#include "relay/relay.h"

namespace quorvel::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds pollEvery = limits::drainPollEvery;

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal"; }

// Ends the process by the signal's default action (exit status 128 + its number in a shell),
// as if no handler had been installed.
void endBy(int signal) {
  // The signal_set's own handler is still installed, so without this reset the raised signal would
  // only be queued for the loop and the process would go on.
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Connections the drain still waits for: members and /ws requests, and unfinished ones.
std::size_t stillOpen(const DrainPlan& plan) {
  // held() is clamped before the cast, since a negative count would turn into a huge unsigned one
  // and keep the drain waiting until its timeout.
  return static_cast<std::size_t>(std::max<std::int64_t>(0, plan.relay->limiter.held())) + plan.unfinished->count();
}

asio::awaitable<void> waitForConnections(std::shared_ptr<DrainPlan> plan, std::size_t members) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(plan->timeout);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (stillOpen(*plan) > 0 && Clock::now() < deadline) {
    // Sleeps one poll interval but never past the deadline: with 30 ms left and a longer interval,
    // it wakes after 30 ms.
    timer.expires_at(std::min(deadline, Clock::now() + pollEvery));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Counts only what the limiter still holds. With 10 members at the start and 3 held now, the
  // line says 7 closed and 3 cut; held /ws requests can push this above `members`, hence the guard
  // on the subtraction below.
  const auto cut = static_cast<std::size_t>(std::max<std::int64_t>(0, plan->relay->limiter.held()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  log::line("drain: done after " + flags::durationText(took) + ": " +
            count(members > cut ? members - cut : 0, "member closed", "members closed") + ", " +
            count(cut, "connection cut", "connections cut") + " at the timeout");
  plan->finished();
}

void startDrain(asio::io_context& loop, const std::shared_ptr<DrainPlan>& plan, int signal) {
  readiness().draining.store(true, std::memory_order_relaxed);
  plan->stopAccepting();
  if (plan->announce) plan->announce();
  // Newcomers first, so that a member entering while the others are collected is not missed.
  plan->relay->closeNewcomers(goingAwayCode, goingAwayReason);
  const std::size_t unfinished = plan->unfinished->closeAll();
  const relay::Relay::Closing closing = plan->relay->closeMembers(goingAwayCode, goingAwayReason);
  log::line("drain: " + signalName(signal) + ": stopped accepting; closing " +
            count(closing.members, "member", "members") + " in " + count(closing.rooms, "room", "rooms") + " and " +
            count(unfinished, "unfinished connection", "unfinished connections") + "; waiting up to " +
            flags::durationText(plan->timeout));
  // The coroutine takes its own reference to the plan, and this function returns at once so that
  // the loop can carry out the closes being waited for.
  asio::co_spawn(loop, waitForConnections(plan, closing.members), asio::detached);
}

}  // namespace

void drainOnSignals(asio::io_context& loop, DrainPlan plan) {
  auto shared = std::make_shared<DrainPlan>(std::move(plan));
  auto signals = std::make_shared<asio::signal_set>(loop, SIGTERM, SIGINT);
  // The handler holds the signal_set it waits on; if the last reference went when this function
  // returned, the set's destructor would cancel the wait.
  signals->async_wait([&loop, shared, signals](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    // A second signal means "now": the default action, as without a drain.
    signals->async_wait([signals](const boost::system::error_code& again, int next) {
      if (again) return;
      endBy(next);
    });
    // Runs after the second wait is armed, so a signal that arrives during the drain already finds
    // a handler.
    startDrain(loop, shared, signal);
  });
}

void stopOnSignals(asio::io_context& loop) {
  auto signals = std::make_shared<asio::signal_set>(loop, SIGTERM, SIGINT);
  signals->async_wait([signals](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::line("stopping on " + signalName(signal) + " without a drain: open connections are cut");
    endBy(signal);
  });
}

}  // namespace quorvel::server

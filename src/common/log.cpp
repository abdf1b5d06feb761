/*
 * Builds each line in memory first and takes the lock only to write it. The time is read before
 * the lock is taken, so concurrent lines can appear slightly out of time order.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quorvel::log {
namespace {
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string_view::size_type formatPrefix(char* out, long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes; out has room for 32.
  int n = std::snprintf(out, 32, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 ? static_cast<std::string_view::size_type>(n) : 0;
}

void line(std::string_view message) {
  char prefix[32];
  auto n = formatPrefix(prefix, static_cast<long long>(std::time(nullptr)));
  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n).append(message);
  // The prefix ends in a space, so an empty message still gets its line feed.
  if (text.back() != '\n') text.push_back('\n');

  std::lock_guard lock(writeMutex());
  const char* p = text.data();
  std::size_t left = text.size();
  // A write may take only part of the text. The lock is held across the retries, so the remainder
  // follows its own beginning.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to report a failing standard error
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void fatal(std::string_view message) {
  line(message);
  ::_exit(1);
}

}  // namespace quorvel::log

/*
 * Turns a list of arguments into one Redis command and appends it to the caller's buffer, so
 * several commands can be gathered in one string.
 */
#include "broker/command.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <new>
#include <vector>

namespace quorvel::broker {

void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (length < 0 || !formatted) throw std::bad_alloc();  // its only failure
  // Hiredis allocated the buffer; this owner frees it even when append throws.
  std::unique_ptr<char, void (*)(char*)> owned(formatted, redisFreeCommand);
  out.append(formatted, static_cast<std::size_t>(length));
}

}  // namespace quorvel::broker

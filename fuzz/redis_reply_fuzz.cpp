// libFuzzer target for what comes back from Redis: the reply reader (hiredis's parser building
// our reply objects). Besides crashes it checks that reading the bytes in two pieces gives
// the same replies as reading them whole, that a fault stays a fault, and that the ceilings
// on arrays hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/reply.h"
#include "fuzz_check.h"

namespace {

using quorvel::broker::Reply;
using quorvel::broker::ReplyReader;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "redis_reply_fuzz", what); }

bool same(const Reply& a, const Reply& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer || a.elements.size() != b.elements.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!same(a.elements[i], b.elements[i])) return false;
  return true;
}

void checkShape(const Reply& r, int depth) {
  check(depth < 16, "replies nested deeper than the reader allows");
  check(r.elements.size() <= static_cast<std::size_t>(ReplyReader::maxArrayElements), "an array over the ceiling");
  if (r.kind != Reply::Kind::array) check(r.elements.empty(), "elements in a reply that is no array");
  for (auto& e : r.elements) checkShape(e, depth + 1);
}

struct Outcome {
  std::vector<Reply> replies;
  bool failed = false;
};

Outcome readInPieces(std::string_view input, std::size_t cut) {
  Outcome out;
  ReplyReader reader;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    if (!reader.feed(piece)) {
      out.failed = true;
      return out;
    }
    for (;;) {
      auto next = reader.next();
      if (!next) {
        out.failed = true;
        check(!reader.feed("+OK\r\n"), "the reader went on after a fault");
        return out;
      }
      if (!*next) break;
      checkShape(**next, 0);
      out.replies.push_back(std::move(**next));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the rest is cut in two.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  Outcome whole = readInPieces(input, input.size());
  Outcome split = readInPieces(input, cut);
  check(whole.failed == split.failed, "a fault depends on where the bytes were cut");
  if (!whole.failed) {
    check(whole.replies.size() == split.replies.size(), "the reply count depends on where the bytes were cut");
    for (std::size_t i = 0; i < whole.replies.size(); ++i)
      check(same(whole.replies[i], split.replies[i]), "a reply depends on where the bytes were cut");
  }
  return 0;
}

/*
 * Builds Reply trees directly from hiredis's parser callbacks and wraps its reader. feed() appends
 * received bytes under a ceiling, and next() then takes out one finished reply at a time until it
 * yields an empty optional. During parsing the create functions fill either a new root or an
 * element slot of the parent array; a nullptr from them makes the reader fail, and feed() and
 * next() turn that into an Error.
 */
#include "broker/reply.h"

#include <hiredis/read.h>

#include <limits>
#include <memory>
#include <new>

namespace quorvel::broker {
namespace {

// hiredis builds replies through these: a child is stored in its parent's element slot, which
// exists already (arrays are sized when created), so only a root is ever allocated or freed.
Reply* place(const redisReadTask* task) {
  if (task->parent == nullptr) return new (std::nothrow) Reply;
  auto* parent = static_cast<Reply*>(task->parent->obj);
  if (task->idx < 0 || static_cast<std::size_t>(task->idx) >= parent->elements.size()) return nullptr;
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

void* createString(const redisReadTask* task, char* data, std::size_t length) {
  if (length > ReplyReader::maxBuffered) return nullptr;
  Reply* reply = place(task);
  if (!reply) return nullptr;
  switch (task->type) {
    case REDIS_REPLY_ERROR: reply->kind = Reply::Kind::error; break;
    case REDIS_REPLY_STATUS: reply->kind = Reply::Kind::status; break;
    default: reply->kind = Reply::Kind::string; break;
  }
  try {
    reply->text.assign(data, length);
  } catch (const std::bad_alloc&) {
    // hiredis has not been given this root yet, so nobody else would free it; a child belongs to
    // its parent's vector.
    if (!task->parent) delete reply;
    return nullptr;
  }
  return reply;
}

void* createArray(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > ReplyReader::maxArrayElements) return nullptr;
  Reply* reply = place(task);
  if (!reply) return nullptr;
  reply->kind = Reply::Kind::array;
  // Sized once: children are reached by pointers into this vector, which a later resize would
  // leave dangling.
  reply->elements.resize(static_cast<std::size_t>(elements));
  return reply;
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply* reply = place(task);
  if (!reply) return nullptr;
  reply->kind = Reply::Kind::integer;
  reply->integer = value;
  return reply;
}

void* createNil(const redisReadTask* task) {
  Reply* reply = place(task);
  if (!reply) return nullptr;
  reply->kind = Reply::Kind::nil;
  return reply;
}

void freeObject(void* object) { delete static_cast<Reply*>(object); }

redisReplyObjectFunctions functions{createString, createArray, createInteger, createNil, freeObject};

}  // namespace

const std::string* Reply::stringAt(std::size_t index) const {
  if (kind != Kind::array || index >= elements.size()) return nullptr;
  const Reply& e = elements[index];
  if (e.kind != Kind::string && e.kind != Kind::status) return nullptr;
  return &e.text;
}

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&functions)) {
  if (!reader_) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

Result<void> ReplyReader::feed(std::string_view bytes) {
  if (reader_->err) return Error(std::string("redis protocol: ") + reader_->errstr);
  // Only bytes not parsed yet count: with len 100, pos 60 and 50 new bytes the sum is 90.
  if (reader_->len - reader_->pos + bytes.size() > maxBuffered) return Error("redis protocol: reply too large");
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK)
    return Error(std::string("redis protocol: ") + reader_->errstr);
  return {};
}

Result<std::optional<Reply>> ReplyReader::next() {
  void* object = nullptr;
  if (redisReaderGetReply(reader_, &object) != REDIS_OK) return Error(std::string("redis protocol: ") + reader_->errstr);
  // An incomplete reply stays in the reader and goes on with the next feed().
  if (!object) return std::optional<Reply>();
  // The root now belongs to us; its contents are moved out and the empty shell is deleted here.
  std::unique_ptr<Reply> owned(static_cast<Reply*>(object));
  return std::optional<Reply>(std::move(*owned));
}

}  // namespace quorvel::broker

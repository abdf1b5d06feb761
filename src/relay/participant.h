#pragma once
#include <memory>

#include "relay/room.h"
#include "ws/connection.h"

namespace quorvel::relay {

// A WebSocket connection as a member of a room: frames delivered to it go to its writer, and
// a failed write takes it out of its room at once.
class Participant final : public ws::Connection, public Member {
 public:
  using ws::Connection::Connection;
  void deliver(ws::SharedFrame& frame) override { send(frame); }
  // Set right after entering, before the task first yields, so no write can fail earlier.
  void setRoom(std::shared_ptr<Room> room) { room_ = std::move(room); }

 private:
  void onWriteFailure() override {
    if (room_) room_->leave(this);
  }
  std::shared_ptr<Room> room_;
};

}  // namespace quorvel::relay

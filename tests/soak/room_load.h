#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "soak/context.h"

namespace quorvel::soak {

class StableMember;
class Churner;
class FaultyMember;

// Who is in each room of one server.
struct RoomShape {
  int stableSenders = 2;  // present throughout, send about once a second
  int stableReaders = 5;  // present throughout, only read
  int churners = 3;       // slots that join, send a few messages and leave, again and again
  int faulty = 2;         // slots that join and then break a rule, again and again
  int perRoom() const { return 1 + stableSenders + stableReaders + churners + faulty; }
};

// The rooms of one server and their members: the observer and the stable members, present
// from before the first message until after the last, the churners and the faulty members.
class RoomLoad {
 public:
  RoomLoad(Context& context, const ServerSide& server, int rooms, RoomShape shape);
  ~RoomLoad();
  RoomLoad(const RoomLoad&) = delete;
  RoomLoad& operator=(const RoomLoad&) = delete;

  // Connects the observers and stable members and waits until each room's first message
  // reached all of them. Fails when that doesn't happen within `limit`.
  Result<void> join(Clock::duration limit);
  // Starts the senders, churners and faulty members.
  void start();
  // After Context::stopping is set: churners leave, faulty members let go.
  void stop();
  // Every churner and faulty member is done and every stable sender's bytes are out.
  bool quiet() const;
  // The stable members leave with a close frame; fails when some don't get their echo.
  Result<void> leave(Clock::duration limit);

  const ServerSide& server() const { return server_; }

 private:
  Context& context_;
  const ServerSide& server_;
  std::vector<std::unique_ptr<StableMember>> stable_;
  std::vector<std::unique_ptr<Churner>> churners_;
  std::vector<std::unique_ptr<FaultyMember>> faulty_;
};

}  // namespace quorvel::soak

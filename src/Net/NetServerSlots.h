// TServerSlots: the node server's peers, those in their challenge and those
// listed, and who gives way when room runs out. Strangers must not take the
// slots, and honest peers behind one address must not be turned away while
// there is room:
// - In their challenge: at most the challenge slots, and no more than the
//   total room leaves beside the listed peers. A newcomer that finds every
//   challenge slot taken gets the slot of the longest waiting peer of the
//   address with the most peers in their challenge; a peer whose answer is
//   being checked is passed over, and so, for a newcomer of its own address,
//   is one that has answered the probe. With none to take, it is closed.
// - Of one address, at most its share wait with the probe left unanswered
//   for the probe time; the longest waiting beyond are closed (TrimOverdue).
//   A peer that has answered is never closed for another of its address.
// - Listed: at most the listed room. With it full, a peer that passes takes
//   the slot of the longest idle link of the address holding the most listed
//   links when its own address holds fewer; otherwise it is closed.
//
// Not thread-safe: the owner holds its lock around every call. Nothing here
// closes a link: those that gave way are handed back, to be closed by the
// owner outside its lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Net/NetServerConnection.h"

namespace kelto {

class TServerSlots {
 public:
  using TClock = std::chrono::steady_clock;
  using TConnPtr = std::shared_ptr<TServerConnection>;
  struct TPeer {
    TConnPtr Conn;
    std::string Address;  // the remote IP address
    TClock::time_point Since;
  };

  TServerSlots(size_t AChallengeSlots, size_t APerAddress, std::chrono::milliseconds AProbeAnswer)
      : FChallengeSlots(AChallengeSlots), FPerAddress(APerAddress), FProbeAnswer(AProbeAnswer) {}

  // Listed peers take at most AListed; listed and challenged together at
  // most ATotal.
  void SetRoom(size_t AListed, size_t ATotal) {
    FListedRoom = AListed;
    FTotalRoom = ATotal;
  }

  // A newcomer of AAddress: true when it is taken into its challenge (then
  // AGaveWay holds the peer whose slot it took, if any); false when it is to
  // be closed.
  bool Admit(TConnPtr AConn, const std::string& AAddress, TClock::time_point ANow, TConnPtr& AGaveWay);

  // Removes the peers beyond their address's share of unanswered probes, and
  // returns them. ANextDue: when the next probe not yet overdue falls due
  // (TClock::time_point::max() when none).
  std::vector<TConnPtr> TrimOverdue(TClock::time_point ANow, TClock::time_point& ANextDue);

  struct TListing {
    TServerConnection::TCheckVerdict Verdict = TServerConnection::TCheckVerdict::Discard;
    TConnPtr GaveWay;    // a listed peer whose slot was taken
    std::string Notice;  // what happened, when the listed slots were full
  };
  // AConn has passed its challenge: it leaves the challenge slots and is
  // listed, or turned away (key in use), or discarded.
  TListing List(TServerConnection& AConn);

  // AConn's link has ended: it leaves whichever slot it held.
  void Remove(TServerConnection& AConn);
  void Clear() {
    FChallenging.clear();
    FListed.clear();
  }

  const std::vector<TPeer>& Challenging() const { return FChallenging; }
  const std::vector<TPeer>& Listed() const { return FListed; }

 private:
  bool Overdue(const TPeer& APeer, TClock::time_point ANow) const;

  const size_t FChallengeSlots;
  const size_t FPerAddress;
  const std::chrono::milliseconds FProbeAnswer;
  size_t FListedRoom = 0;
  size_t FTotalRoom = 0;
  // Both in the order they came, longest waiting (or listed) first.
  std::vector<TPeer> FChallenging;
  std::vector<TPeer> FListed;
};

}  // namespace kelto

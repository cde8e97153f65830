/*
 * Keeps two lists of peers: those in their challenge, in admission order, and the listed ones.
 * Admit puts a new connection into the challenge list, making room when needed by evicting a peer
 * of the address that holds the most. TrimOverdue drops, per address, the overdue unanswered
 * probers beyond the allowed count. List moves a peer that passed into the listed set, or turns it
 * away. Connections that give way are handed back to the caller rather than closed here.
 */
#include "Net/NetServerSlots.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace kelto {

namespace {
using TCounts = std::unordered_map<std::string_view, size_t>;

// Keys are views into the peers' Address strings, so they stay usable only while APeers is
// unchanged.
TCounts CountByAddress(const std::vector<TServerSlots::TPeer>& APeers) {
  TCounts counts;
  for (const auto& p : APeers) ++counts[p.Address];
  return counts;
}

// "ip:port" of a peer's link, for the log.
// Appended piece by piece: g++ 12 at -O2 warns falsely (-Wrestrict) on "<" + s.
std::string Named(const TServerConnection& AConn) {
  std::string name = "<";
  name += AConn.GetRemoteAddress();
  name += '>';
  return name;
}
}  // namespace

bool TServerSlots::Overdue(const TPeer& APeer, TClock::time_point ANow) const {
  return !APeer.Conn->ProbeAnswered() && !APeer.Conn->AnswerInCheck() && ANow - APeer.Since >= FProbeAnswer;
}

bool TServerSlots::Admit(TConnPtr AConn, const std::string& AAddress, TClock::time_point ANow, TConnPtr& AGaveWay) {
  // Room left in the total once the listed peers are counted, floored at 0. For example, a total
  // of 1000 with 990 listed leaves 10, so the challenge cap becomes min(FChallengeSlots, 10).
  const size_t beside = FTotalRoom > FListed.size() ? FTotalRoom - FListed.size() : 0;
  if (FChallenging.size() >= std::min(FChallengeSlots, beside)) {
    // Of the address that holds the most, its longest waiting that may give
    // way: oldest first, so the first of the largest holder wins.
    const TCounts held = CountByAddress(FChallenging);
    auto chosen = FChallenging.end();
    size_t chosenHeld = 0;
    // Skips peers whose answer is being verified, and peers of the newcomer's own address that
    // answered the probe. Because the comparison is a strict >, the earliest peer of a tied
    // largest holder is kept.
    for (auto it = FChallenging.begin(); it != FChallenging.end(); ++it) {
      if (it->Conn->AnswerInCheck()) continue;
      if (it->Address == AAddress && it->Conn->ProbeAnswered()) continue;
      const size_t h = held.at(it->Address);
      if (h > chosenHeld) {
        chosen = it;
        chosenHeld = h;
      }
    }
    // No peer may give way, so the newcomer is refused.
    if (chosen == FChallenging.end()) return false;
    AGaveWay = std::move(chosen->Conn);
    FChallenging.erase(chosen);
  }
  FChallenging.push_back({std::move(AConn), AAddress, ANow});
  return true;
}

std::vector<TServerSlots::TConnPtr> TServerSlots::TrimOverdue(TClock::time_point ANow,
                                                              TClock::time_point& ANextDue) {
  // Excess is the overdue count minus FPerAddress, floored at 0. For example, 5 overdue of one
  // address with an allowance of 2 closes the first 3 in list order.
  TCounts excess;
  for (const auto& p : FChallenging)
    if (Overdue(p, ANow)) ++excess[p.Address];
  for (auto& [address, count] : excess) count = count > FPerAddress ? count - FPerAddress : 0;
  std::vector<TConnPtr> gone;
  ANextDue = TClock::time_point::max();
  std::vector<TPeer> kept;
  kept.reserve(FChallenging.size());
  for (auto& p : FChallenging) {
    if (Overdue(p, ANow)) {
      size_t& beyond = excess[p.Address];
      if (beyond > 0) {
        --beyond;
        gone.push_back(std::move(p.Conn));
        continue;
      }
    } else if (!p.Conn->ProbeAnswered() && !p.Conn->AnswerInCheck()) {
      ANextDue = std::min(ANextDue, p.Since + FProbeAnswer);
    }
    kept.push_back(std::move(p));
  }
  FChallenging = std::move(kept);
  return gone;
}

TServerSlots::TListing TServerSlots::List(TServerConnection& AConn) {
  TListing result;
  auto it = std::find_if(FChallenging.begin(), FChallenging.end(),
                         [&](const TPeer& p) { return p.Conn.get() == &AConn; });
  // Not in its challenge (evicted or removed meanwhile), so a default listing is returned.
  if (it == FChallenging.end()) return result;
  TPeer peer = std::move(*it);
  FChallenging.erase(it);
  // A duplicate key leaves the peer in neither list.
  for (const auto& listed : FListed) {
    if (listed.Conn->PubKey() == AConn.PubKey()) {
      result.Verdict = TServerConnection::TCheckVerdict::KeyInUse;
      return result;
    }
  }
  if (FListed.size() >= FListedRoom) {
    const TCounts held = CountByAddress(FListed);
    size_t most = 0;
    for (const auto& [address, count] : held) most = std::max(most, count);
    const auto own = held.find(peer.Address);
    const size_t ownHeld = own == held.end() ? 0 : own->second;
    // Ties refuse the newcomer. With most=4, own=4 the newcomer is refused; with own=2 the idlest
    // link of a 4-holder gives way.
    if (ownHeld >= most) {
      result.Notice = "Peer slots full: " + Named(AConn) + " closed, its address holds the most links (" +
                      std::to_string(ownHeld) + ")";
      return result;
    }
    // The longest idle link of the largest holders.
    auto idlest = FListed.end();
    for (auto l = FListed.begin(); l != FListed.end(); ++l) {
      if (held.at(l->Address) != most) continue;
      if (idlest == FListed.end() || l->Conn->LastHeard() < idlest->Conn->LastHeard()) idlest = l;
    }
    result.Notice = "Peer slots full: " + Named(AConn) + " takes the slot of " + Named(*idlest->Conn) +
                    ", the longest idle of the " + std::to_string(most) + " links of " + idlest->Address;
    result.GaveWay = std::move(idlest->Conn);
    FListed.erase(idlest);
  }
  FListed.push_back(std::move(peer));
  result.Verdict = TServerConnection::TCheckVerdict::Listed;
  return result;
}

void TServerSlots::Remove(TServerConnection& AConn) {
  const auto same = [&](const TPeer& p) { return p.Conn.get() == &AConn; };
  // Looks in both lists, and does nothing when the connection is in neither.
  std::erase_if(FChallenging, same);
  std::erase_if(FListed, same);
}

}  // namespace kelto

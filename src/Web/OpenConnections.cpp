/*
 * Keeps a registry of open sockets keyed by a ticket that grows with each Add, so the map's order
 * is the order of accepting. Each entry records whether its request reached the dispatcher and
 * whether it was shut down; every call takes the one lock.
 */
#include "Web/OpenConnections.h"

#include <sys/socket.h>

namespace kelto {

TOpenConnections::TTicket TOpenConnections::Add(int ASocket) {
  MutexLock lock(FLock);
  const TTicket ticket = FNext++;
  FOpen.emplace(ticket, TEntry{ASocket});
  return ticket;
}

void TOpenConnections::Remove(TTicket ATicket) {
  MutexLock lock(FLock);
  const auto at = FOpen.find(ATicket);
  if (at == FOpen.end()) return;
  // Keeps FDispatched equal to the number of dispatched entries; an unknown ticket is ignored.
  if (at->second.Dispatched) --FDispatched;
  FOpen.erase(at);
}

bool TOpenConnections::BeginDispatch(TTicket ATicket) {
  MutexLock lock(FLock);
  const auto at = FOpen.find(ATicket);
  if (at == FOpen.end() || at->second.Closed) return false;
  at->second.Dispatched = true;
  ++FDispatched;
  return true;
}

void TOpenConnections::CloseWaiting() {
  MutexLock lock(FLock);
  for (auto& [ticket, entry] : FOpen) {
    if (entry.Dispatched || entry.Closed) continue;
    entry.Closed = true;
    ::shutdown(entry.Socket, SHUT_RDWR);
  }
}

bool TOpenConnections::CloseOldestWaiting() {
  MutexLock lock(FLock);
  // The first waiting entry in ticket order is the oldest.
  for (auto& [ticket, entry] : FOpen) {
    if (entry.Dispatched || entry.Closed) continue;
    entry.Closed = true;
    ::shutdown(entry.Socket, SHUT_RDWR);
    return true;
  }
  return false;
}

size_t TOpenConnections::Dispatched() {
  MutexLock lock(FLock);
  return FDispatched;
}

}  // namespace kelto

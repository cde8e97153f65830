#include "Web/serverHTTP.h"

#include <thread>

#include "Core/AppLogs.h"
#include "Platform/Exceptions.h"
#include "Web/Dispatcher.h"
#include "Web/Listener.h"

namespace kelto {

THTTPServer::THTTPServer(size_t AMaxConnections)
    : FMaxConnections(AMaxConnections), FDispatcher(std::make_shared<const TDispatcher>()) {}

THTTPServer::~THTTPServer() {
  if (!FListener) return;
  FListener->StopListening();
  if (!FListener->IsOwnConnectionThread()) {
    FListener.reset();  // waits for the connections
    return;
  }
  // Released from one of our own connections (it held the last reference to
  // the core): that connection is still running inside cpp-httplib, so the
  // listener must outlive this object, and waiting here would wait for
  // ourselves. A thread of its own waits and frees it.
  THttpListener* listener = FListener.release();
  try {
    std::thread([listener] { delete listener; }).detach();
  } catch (...) {
    // No thread: the listener is left to the process's end.
  }
}

void THTTPServer::Start(uint16_t APort) {
  KELTO_ASSERT(!FListening);
  FListener.reset();  // a listener stopped earlier: wait for its connections
  auto listener = std::make_unique<THttpListener>(FDispatcher, FMaxConnections);
  const uint16_t port = listener->Start(APort);
  FListener = std::move(listener);
  FListening = true;
  FPort = port;
  DoLog("HTTP server started", ltNone);
}

void THTTPServer::Stop() {
  if (FListening) {
    FListener->StopListening();
    FListening = false;
  }
  DoLog("HTTP server stoped", ltNone);
}

}  // namespace kelto

#include "Web/serverHTTP.h"

namespace kelto {

THTTPServer::THTTPServer() = default;
THTTPServer::~THTTPServer() = default;
void THTTPServer::Start(uint16_t) {}
void THTTPServer::Stop() {}

}  // namespace kelto

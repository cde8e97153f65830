#include "Net/NetConnect.h"

#include <asio/bind_executor.hpp>

#include "Net/NetRuntime.h"

namespace kelto {

TConnectAttempt::TConnectAttempt(const TStrand& AStrand, std::string AHost, uint16_t APort, TDone ADone)
    : FStrand(AStrand),
      FHost(std::move(AHost)),
      FPort(APort),
      FSocket(FStrand),
      FResolver(FStrand),
      FTimer(FStrand),
      FDone(std::move(ADone)) {}

void TConnectAttempt::Start(std::chrono::milliseconds ATimeout) {
  FRole.AssertOnStrand();
  FTimer.expires_after(ATimeout);
  FTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->FRole.AssertOnStrand();
    if (ec || self->FFinished) return;
    self->Cancel();
  });
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(FHost, ec);
  if (!ec)
    TryConnect(asio::ip::tcp::endpoint(address, FPort), true);
  else
    Resolve();
}

void TConnectAttempt::Cancel() {
  FRole.AssertOnStrand();
  FGivenUp = true;
  asio::error_code ignored;
  FSocket.close(ignored);
  FResolver.cancel();
}

void TConnectAttempt::TryConnect(const asio::ip::tcp::endpoint& AEndpoint, bool AThenResolve) {
  if (FFinished) return;
  if (FGivenUp) return Finish(false);
  asio::error_code ec;
  if (FSocket.is_open()) FSocket.close(ec);
  FSocket.open(asio::ip::tcp::v4(), ec);
  if (ec) return AThenResolve ? Resolve() : Finish(false);
  SetCloseOnExec(FSocket.native_handle());
  FSocket.async_connect(AEndpoint, [self = shared_from_this(), AThenResolve](const asio::error_code& e) {
    self->FRole.AssertOnStrand();
    if (self->FFinished) return;
    if (!e) return self->Finish(true);
    if (AThenResolve && !self->FGivenUp) return self->Resolve();
    self->Finish(false);
  });
}

void TConnectAttempt::Resolve() {
  if (FFinished) return;
  if (FGivenUp) return Finish(false);
  FResolver.async_resolve(
      asio::ip::tcp::v4(), FHost, std::string(),
      asio::bind_executor(FStrand, [self = shared_from_this()](const asio::error_code& e,
                                                               asio::ip::tcp::resolver::results_type results) {
        self->FRole.AssertOnStrand();
        if (self->FFinished) return;
        if (e || results.empty()) return self->Finish(false);
        self->TryConnect(asio::ip::tcp::endpoint(results.begin()->endpoint().address(), self->FPort), false);
      }));
}

void TConnectAttempt::Finish(bool AOk) {
  if (FFinished) return;
  FFinished = true;
  FTimer.cancel();
  if (!AOk) {
    asio::error_code ec;
    FSocket.close(ec);
  }
  auto done = std::move(FDone);
  FDone = nullptr;
  if (!done) return;
  try {
    done(*this, AOk, FSocket);
  } catch (...) {
  }
}

}  // namespace kelto

#include "Net/NetServerConnection.h"

#include <openssl/rand.h>

#include <asio/dispatch.hpp>

#include "Crypto/Crypto.h"
#include "Platform/Exceptions.h"
#include "Platform/Random.h"

namespace kelto {

TServerConnection::TServerConnection(TNetRuntime& ARuntime, TOwner AOwner, THandler AHandler)
    : TConnection(ARuntime, std::move(AHandler)), FOwner(std::move(AOwner)), FAdmission(Strand()) {}

TPublicKeyBlock TServerConnection::PubKey() const {
  MutexLock lock(FPubKeyLock);
  return FPubKey;
}

std::chrono::steady_clock::time_point TServerConnection::LastHeard() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FLastHeard.load()));
}

namespace {
std::chrono::steady_clock::rep Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

TBytes TServerConnection::MakeChallengeText() {
  // Uniform over the alphabet: bytes at or above the largest multiple of its
  // size are drawn again.
  constexpr unsigned kSize = ChallengeAlphabet.size();
  constexpr unsigned kLimit = 256 / kSize * kSize;
  TBytes text;
  text.reserve(ChallengeLength);
  while (text.size() < ChallengeLength) {
    uint8_t raw[64];
    if (RAND_bytes(raw, sizeof raw) != 1) throw Exception("The secure random source is not available");
    for (uint8_t b : raw) {
      if (b >= kLimit) continue;
      text.push_back(static_cast<uint8_t>(ChallengeAlphabet[b % kSize]));
      if (text.size() == ChallengeLength) break;
    }
  }
  return text;
}

void TServerConnection::OnLinkEstablished() {
  // Every challenge re-seeds the process-wide generator from the clock; the
  // text itself comes from the secure random source.
  Randomize();
  FLastHeard.store(Now());
  // The pending request holds its callback and the connection holds the
  // request: the callback holds the connection only weakly.
  std::weak_ptr<TServerConnection> weak = SelfServer();
  // A stranger that stays silent, or trickles, must not keep its slot.
  FRole.AssertOnStrand();
  FAdmission.expires_after(Timeouts().Admission);
  FAdmission.async_wait([weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->IsConnectionChecked()) return;
    self->Disconnect();
  });
  AsyncRequest(Probe, {}, [weak](TRequestOutcome AOutcome, const TBytes&) {
    // The probe's answer means nothing; only a lost link ends the challenge.
    auto self = weak.lock();
    if (!self || AOutcome == TRequestOutcome::LinkLost) return;
    if (AOutcome == TRequestOutcome::Answered) self->FProbeAnswered.store(true);
    self->SendChallenge();
  });
}

void TServerConnection::SendChallenge() {
  TBytes text;
  try {
    text = MakeChallengeText();
  } catch (...) {
    return Disconnect();
  }
  std::weak_ptr<TServerConnection> weak = SelfServer();
  AsyncRequest(SignChallenge, text, [weak, text](TRequestOutcome AOutcome, const TBytes& AAnswer) {
    auto self = weak.lock();
    if (!self || AOutcome == TRequestOutcome::LinkLost) return;
    // A time-out answers "URKError -1", which is too short and fails below.
    self->FRole.AssertOnStrand();
    self->CheckAnswer(text, AAnswer);
  });
}

void TServerConnection::CheckAnswer(const TBytes& AText, const TBytes& AAnswer) {
  constexpr size_t kKey = TPublicKeyBlock::Size;
  // Only the plain 04 form of a key: the same key in another encoding must
  // not pass for a second, different key.
  if (AAnswer.size() < kKey || AAnswer[0] != 0x04) return Decide(false, {});
  TBytes key(AAnswer.begin(), AAnswer.begin() + kKey);
  TBytes sign(AAnswer.begin() + kKey, AAnswer.end());
  auto self = SelfServer();
  FAnswerInCheck.store(true);
  // Verifying takes the key routines' lock: not on an io thread.
  Runtime().PostTask([self, AText, key = std::move(key), sign = std::move(sign)] {
    const bool ok = ECDSACheckBytesSign(AText, sign, key);
    TPublicKeyBlock block = TPublicKeyBlock::FromBytes(key);
    self->PostToStrand([self, ok, block] {
      self->FRole.AssertOnStrand();
      self->Decide(ok, block);
    });
  });
}

void TServerConnection::Decide(bool APassed, const TPublicKeyBlock& AKey) {
  if (!IsConnected()) return;  // the link ended meanwhile; its end is reported
  FAdmission.cancel();
  if (!APassed) return Disconnect();
  {
    MutexLock lock(FPubKeyLock);
    FPubKey = AKey;
  }
  FConnectionChecked.store(true);
  TCheckVerdict verdict = TCheckVerdict::Discard;
  if (FOwner.OnConnectionChecked) verdict = FOwner.OnConnectionChecked(*this);
  switch (verdict) {
    case TCheckVerdict::Listed:
      SendOneByte(Ping);
      break;
    case TCheckVerdict::KeyInUse:
      SendOneByte(KeyInUse);
      Disconnect(true);
      break;
    case TCheckVerdict::Discard:
      Disconnect();
      break;
  }
}

TConnection::TCodeAction TServerConnection::OnCodeByte(uint8_t ACode) {
  if (IsShuttingDown()) return TCodeAction::StopReading;
  FLastHeard.store(Now());
  // Before its key is accepted a peer may only answer: a genuine answer then
  // is a key and a signature.
  if (!IsConnectionChecked()) return ACode == LoggedResponse ? TCodeAction::SmallFrame : TCodeAction::Fail;
  if (ACode == Ping) {
    SendOneByte(Pong);
    return TCodeAction::OneByte;
  }
  // Acceptance costs a stranger nothing (any key it makes itself passes), and
  // no request a peer may send here needs more than a few hundred bytes (a
  // transaction to validate is the largest): a larger frame must not make the
  // node hold memory for it, link after link.
  return TCodeAction::SmallFrame;
}

void TServerConnection::Stop() {
  // On the strand, so the notice follows the 38 of a challenge that has just
  // passed, never precedes it.
  auto self = SelfServer();
  asio::dispatch(Strand(), [self] {
    if (self->IsShuttingDown()) return;
    self->SendOneByte(StopNotice);
    self->TConnection::Stop();
  });
}

void TServerConnection::DoDisconnect() {
  if (FOwner.OnDisconnected) FOwner.OnDisconnected(*this);
}

}  // namespace kelto

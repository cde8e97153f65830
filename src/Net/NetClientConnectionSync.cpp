// TClientConnection's part in chain synchronisation: the role, the polls and
// their deadlines, and the answers (see NetClientConnection.h).
#include <string>

#include "Blockchain/BlockChainDataCache.h"
#include "Core/AppLogs.h"
#include "Net/NetClient.h"
#include "Net/NetClientConnection.h"

namespace kelto {

namespace {

// Answers up to this size are appended on the strand, which has just received
// them, and the strand then feeds their transactions to the balance cache
// from the same memory, after the next poll has left: handed to another
// thread, the bytes would cross to another core first (the write then takes
// about half as long again), and two thread hand-overs would lie on the way
// to the next poll; read back from the file, they would be copied once more
// beside the next receive. About 12 000 transactions: a write and a cache
// update of a millisecond or so each, while the next answer travels. Larger
// ones go to the task pool, so the strand is never held for long, and their
// memory goes back to the link as soon as they are appended (the cache reads
// their transactions back from the file).
constexpr size_t kStrandAppendBytes = 4 * 1024 * 1024;
// Payloads above a link's first room go back to it once the cache holds
// them, for the next answer; a usual answer (a hundred transactions, 33 600
// bytes) is simply freed.
constexpr size_t kReturnedPayloadBytes = 64 * 1024;

// "5 s", or "250 ms" for a time that is not whole seconds.
std::string DurationText(std::chrono::milliseconds ADuration) {
  const int64_t ms = ADuration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void TClientConnection::TakeSyncRole(uint64_t ARoleEpoch) {
  PostToStrand([this, ARoleEpoch] {
    FClientStrand.AssertOnStrand();
    if (FShared->Role.EpochOf(this) != ARoleEpoch || ARoleEpoch == 0) return;
    // Given while this link went down: someone else must poll.
    if (FState != TState::Linked || IsShuttingDown()) return LoseRole();
    FRoleEpoch = ARoleEpoch;
    // Not accepted yet: the archiver's 38 starts the polls.
    if (IsConnectionChecked() && !FPollsStarted) BeginSyncChains();
  });
}

void TClientConnection::LoseRole() {
  FRoleEpoch = 0;
  if (!FShared->Role.Revoke(this)) return;
  FShared->WithOwner([this](TNodeClient& AOwner) { AOwner.HandOverSyncRole(this); });
}

bool TClientConnection::PassRole() {
  bool passed = false;
  FShared->WithOwner([&](TNodeClient& AOwner) { passed = AOwner.PassSyncRole(this); });
  if (!passed) return false;
  FRoleEpoch = 0;
  FPollsStarted = false;
  // Answers still coming to this link's polls are dropped.
  for (size_t i = 0; i < FChains.size(); ++i) GiveUpPoll(i);
  FChains = {};
  for (auto& t : FPollTimers) t.cancel();
  for (auto& t : FPollDeadlines) t.cancel();
  if (!IsShuttingDown() && FServerIsAvailable.load()) SendOneByte(Ping);
  return true;
}

void TClientConnection::BeginSyncChains() {
  FPollsStarted = true;
  // Each chain on its own: a damaged local file stops its own chain only.
  for (size_t i = 0; i < FChains.size(); ++i) SendPoll(i);
}

void TClientConnection::SendPoll(size_t AChain, std::optional<uint64_t> ACount) {
  TChainState& chain = FChains[AChain];
  if (chain.Outstanding || FState != TState::Linked || IsShuttingDown() || !FServerIsAvailable.load() ||
      !HoldsSyncRole())
    return;
  const TChainInfo& info = SyncChains()[AChain];
  // The holder's view without the role's lock, which an answer being applied
  // may hold: a poll sent on a stale view finds its answer checked under the
  // lock (epoch, and the file still ending where the poll asked from).
  if (!FShared->Role.HoldsNow(this, FRoleEpoch)) return;
  TBytes payload;
  uint64_t count = 0;
  if (ACount) {
    count = *ACount;
    payload = CountBytes(count);
  } else {
    try {
      payload = GetBlocksCountBytes(info, &count);
    } catch (const std::exception& e) {
      return ChainFailed(AChain, e.what());
    }
  }
  const std::optional<int64_t> id = SendFireAndForget(info.Code, payload, false);
  if (!id) return;
  ++FPollsInTable;
  chain.Outstanding = true;
  chain.AskedFrom = count;
  chain.PollId = *id;
  const uint64_t sent = ++chain.Sent;
  if (Timeouts().PollAnswer.count() <= 0) return;
  auto& deadline = FPollDeadlines[AChain];
  deadline.expires_after(Timeouts().PollAnswer);
  deadline.async_wait([self = SelfClient(), link = LinkGeneration(), AChain, sent](const asio::error_code& ec) {
    self->OnPollDeadline(AChain, link, sent, ec);
  });
}

void TClientConnection::OnPollDeadline(size_t AChain, uint64_t ALink, uint64_t ASent, const asio::error_code& AError) {
  FClientStrand.AssertOnStrand();
  if (AError || LinkGeneration() != ALink || FState != TState::Linked) return;
  TChainState& chain = FChains[AChain];
  if (!chain.Outstanding || chain.Sent != ASent) return;
  // An archiver that never answers would otherwise leave an entry behind
  // every time, until the link ends.
  GiveUpPoll(AChain);
  const std::string text = "Poll of " + *SyncChains()[AChain].File + " unanswered by " + GetFullAddress() +
                           " for " + DurationText(Timeouts().PollAnswer);
  // An archiver that holds the link but does not answer must not keep the
  // chains from an archiver that does.
  if (HoldsSyncRole() && PassRole()) return NetLog::Error(text + "; another archiver polls now");
  NetLog::Error(text + "; polled again");
  SendPoll(AChain);
}

void TClientConnection::GiveUpPoll(size_t AChain) {
  TChainState& chain = FChains[AChain];
  if (!chain.Outstanding) return;
  chain.Outstanding = false;
  if (GiveUpRequest(chain.PollId) && FPollsInTable > 0) --FPollsInTable;
}

void TClientConnection::ChainFailed(size_t AChain, const std::string& ACause) {
  if (!FShared->ChainFailing[AChain].exchange(true)) {
    const std::string text = "Synchronisation of " + *SyncChains()[AChain].File + " failed: " + ACause +
                             "; tried again every " + DurationText(Timeouts().ChainRetry);
    NetLog::Error(text);
    Message(text);
  }
  auto& timer = FPollTimers[AChain];
  timer.expires_after(Timeouts().ChainRetry);
  timer.async_wait([self = SelfClient(), link = LinkGeneration(), AChain](const asio::error_code& ec) {
    self->OnPollTimer(AChain, link, ec);
  });
}

void TClientConnection::SchedulePoll(size_t AChain, std::chrono::milliseconds ADelay) {
  if (ADelay.count() <= 0) return SendPoll(AChain);
  auto& timer = FPollTimers[AChain];
  timer.expires_after(ADelay);
  timer.async_wait([self = SelfClient(), link = LinkGeneration(), AChain](const asio::error_code& ec) {
    self->OnPollTimer(AChain, link, ec);
  });
}

void TClientConnection::OnPollTimer(size_t AChain, uint64_t ALink, const asio::error_code& AError) {
  FClientStrand.AssertOnStrand();
  if (AError || LinkGeneration() != ALink) return;
  SendPoll(AChain);
}

void TClientConnection::ProcessCommand(const TResponseData& AResponse) { TakeCommandAnswer(AResponse); }

void TClientConnection::TakeCommandAnswer(TResponseData AResponse) {
  FClientStrand.AssertOnStrand();
  const int index = SyncChainIndex(AResponse.RequestData.Code);
  if (index < 0) return;
  const size_t chainIndex = static_cast<size_t>(index);
  if (FPollsInTable > 0) --FPollsInTable;
  TChainState& chain = FChains[chainIndex];
  if (!chain.Outstanding || AResponse.RequestData.ID != chain.PollId) return;
  chain.Outstanding = false;
  FPollDeadlines[chainIndex].cancel();
  // Nothing new: nothing to write, so no need of a step of the role.
  if (AResponse.Data.empty()) {
    if (!FShared->Role.HoldsNow(this, FRoleEpoch)) return;
    // Counted and answered: whatever failed before is gone, or shows again.
    FShared->ChainFailing[chainIndex].store(false);
    SchedulePoll(chainIndex, Timeouts().PollDelay);
    return;
  }
  const size_t size = AResponse.Data.size();
  if (size > kStrandAppendBytes) return ApplyOnTaskPool(chainIndex, std::move(AResponse.Data));
  // The answer is applied right here, and the next poll leaves from here
  // too. While another step is under way (a large answer, or the step of a
  // former holder), or the cache's feed has too much to take it at once, the
  // strand does not wait: the task pool does.
  const uint64_t link = LinkGeneration();
  const uint64_t from = chain.AskedFrom;
  TCacheFeed& feed = DataCache->Feed();
  bool deferred = false;
  std::string error;
  const auto run = FShared->Role.TryRunIfCurrent(this, FRoleEpoch, [&] {
    // Only a step hands batches over, so the room found here is still there
    // when this one hands its batch over.
    if (!feed.HasRoomFor(size)) {
      deferred = true;
      return;
    }
    // Whoever feeds the cache (this strand, or a reader of the cache that
    // gets there first) hands the memory back; a link gone by then has it
    // freed.
    TRoomBack cacheRoomBack;
    if (size > kReturnedPayloadBytes) {
      cacheRoomBack = [weak = std::weak_ptr<TClientConnection>(SelfClient()), link](TBytes ARoom) {
        if (auto self = weak.lock()) self->GiveBackPayload(link, std::move(ARoom));
      };
    }
    ApplyChainAnswer(
        SyncChains()[chainIndex], from, std::move(AResponse.Data), error,
        [&](TChainAnswer AResult, uint64_t ANextIndex, const std::string& AError) {
          AfterAnswer(chainIndex, link, AResult, ANextIndex, AError);
        },
        {}, std::move(cacheRoomBack));
  });
  if (run == TSyncRole::TStep::Busy || deferred) return ApplyOnTaskPool(chainIndex, std::move(AResponse.Data));
  // The answer just appended, now that its poll has left; a larger batch
  // before it (read back from the file) is left to the task pool.
  if (run == TSyncRole::TStep::Ran && feed.DrainUpTo(kStrandAppendBytes))
    Runtime().PostTask([] { DataCache->Feed().Drain(); });
}

void TClientConnection::ApplyOnTaskPool(size_t AChain, TBytes APayload) {
  auto payload = std::make_shared<TBytes>(std::move(APayload));
  // The answer of a link that loses the role meanwhile finds its epoch stale.
  // Once the file is written the payload's memory goes back to the link, for
  // the next answer, and the next poll leaves (from the strand); this thread
  // then feeds the cache, after the step, while the next answer travels.
  Runtime().PostTask([self = SelfClient(), AChain, payload, epoch = FRoleEpoch, from = FChains[AChain].AskedFrom,
                      link = LinkGeneration()] {
    std::string error;
    self->FShared->Role.RunIfCurrent(self.get(), epoch, [&] {
      ApplyChainAnswer(
          SyncChains()[AChain], from, std::move(*payload), error,
          [&](TChainAnswer AResult, uint64_t ANextIndex, const std::string& AError) {
            self->PostToStrand([self, AChain, link, AResult, ANextIndex, AError] {
              self->AfterAnswer(AChain, link, AResult, ANextIndex, AError);
            });
          },
          [&](TBytes ARoom) { self->GiveBackPayload(link, std::move(ARoom)); });
    });
    // Not run (a stale epoch): the memory still serves the next answer.
    if (!payload->empty()) self->GiveBackPayload(link, std::move(*payload));
    DataCache->Feed().Drain();
  });
}

void TClientConnection::AfterAnswer(size_t AChain, uint64_t ALink, TChainAnswer AResult, uint64_t ANextIndex,
                                    const std::string& AError) {
  FClientStrand.AssertOnStrand();
  if (ALink != LinkGeneration()) return;
  const TChainInfo& info = SyncChains()[AChain];
  switch (AResult) {
    case TChainAnswer::Applied:
      FShared->ChainFailing[AChain].store(false);
      // Without a pause the count just written is the one to ask from; after
      // a pause the file tells.
      if (Timeouts().PollDelay.count() <= 0) return SendPoll(AChain, ANextIndex);
      return SchedulePoll(AChain, Timeouts().PollDelay);
    case TChainAnswer::Misplaced:
      return SchedulePoll(AChain, Timeouts().PollDelay);
    case TChainAnswer::Refused:
      NetLog::Error(std::string("<") + GetRemoteAddress() + ">: answer to " + std::to_string(info.Code) + " refused (" + AError +
               "); asked again in " + std::to_string(FShared->RefusedPollDelayMs.load()) + " ms");
      return SchedulePoll(AChain, std::chrono::milliseconds(FShared->RefusedPollDelayMs.load()));
    case TChainAnswer::LocalFailure:
      return ChainFailed(AChain, AError);
  }
}

}  // namespace kelto

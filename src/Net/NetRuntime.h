// TNetRuntime: the threads the peer network runs on. A fixed number of io
// threads, each running an io_context of its own (sockets, timers, and the
// strands of the connections placed on it), and a fixed task pool for handler
// work that may take long (crypto, chain files); work on the key routines goes
// through two serial queues over that pool, the node's archivers' and the
// peers'. Neither grows with the number of peers; nothing on either ever
// waits for a peer: waits are timers or completions.
//
// The owner creates it before any connection and destroys it (or calls Join)
// only after every object holding sockets or timers of it is gone, and before
// the log and the chain data go away. Join is bounded: when threads are still
// busy at the end of the bound they are left running, their state is kept alive
// for them, and Join answers false so the caller can end the process.
//
// TNetTimeouts holds every time the network uses, and the bounds it keeps
// against peers that do not play fair; tests inject small ones. The name
// resolver its connections look host names up with is the system's unless
// tests inject one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace kelto {

class TNameResolver;

struct TNetTimeouts {
  using ms = std::chrono::milliseconds;
  // A frame must begin, and each part of it arrive, within this; a queued
  // frame must also be written within it.
  ms Receive{200000};
  // A blocking or asynchronous request without its answer by then gives
  // "URKError -1".
  ms Request{1500000};
  // An incoming request whose handler has not finished by then is answered
  // with the byte 4 alone.
  ms Handler{1000000};
  // The owners' waits for their connections to end.
  ms StopWait{5000};
  // Pong -> next Ping; poll answer -> next poll.
  ms KeepAlive{50};
  ms PollDelay{50};
  // Reconnect waits: 2^i * BackoffBase, i at most BackoffExponentCap.
  ms BackoffBase{1000};
  int BackoffExponentCap = 9;
  // A link that ends sooner than this after its archiver accepted it counts
  // as a failed attempt.
  ms LinkHeld{10000};
  // A poll without its answer by then is given up and sent again.
  ms PollAnswer{60000};
  // A chain whose file could not be counted or written is tried again after this.
  ms ChainRetry{5000};
  // One connect attempt, numeric try and name lookup together.
  ms Connect{10000};
  // After a final frame (stop notice, key in use): how long the peer may take
  // to close its side before the socket is closed anyway.
  ms GracefulClose{1000};
  // A peer of the node's server must pass the probe and the challenge within
  // this of its connect, else it is closed.
  ms Admission{10000};
  // At most this many peers of one remote address wait in their challenge
  // with the probe left unanswered for ProbeAnswer or longer; the longest
  // waiting beyond are closed. A peer that has answered is never closed to
  // make room for another of its address.
  size_t ChallengingPerAddress = 8;
  // An honest peer answers the probe within milliseconds.
  ms ProbeAnswer{1000};
  // Descriptors the node server leaves free for the chain files, the log and
  // the HTTP API: it lists no more peers than the descriptor limit less this,
  // and peers in their challenge may use half of it besides.
  size_t DescriptorReserve = 128;
  // Record-range answers owed to peers (asked for, not yet gone into a
  // socket) across every link of the process: at this many, a link that owes
  // any reads no further requests until the count has come down.
  size_t UnsentAnswers = 1024;
};

// Whose key work a key task is. The node's answers to its archivers (their
// key challenge above all, which they wait for only so long) must never wait
// behind the validations any number of peers may ask for.
enum class TKeyQueue : uint8_t {
  Archivers,  // requests on the node client's links
  Peers,      // requests on the node server's links
};

class TNetRuntime {
 public:
  static constexpr int IoThreads = 2;
  static constexpr int TaskThreads = 4;

  explicit TNetRuntime(const TNetTimeouts& ATimeouts = TNetTimeouts(),
                       std::shared_ptr<TNameResolver> AResolver = nullptr);
  // Join with the default bound.
  ~TNetRuntime();
  TNetRuntime(const TNetRuntime&) = delete;
  TNetRuntime& operator=(const TNetRuntime&) = delete;

  // The first io_context: for acceptors and other objects of no connection.
  asio::io_context& Io();
  // The io_contexts in turn: each connection takes one for its strand.
  asio::io_context& NextIo();
  const TNetTimeouts& Timeouts() const { return FTimeouts; }
  const std::shared_ptr<TNameResolver>& Resolver() const { return FResolver; }

  // Runs AFn on the task pool. AFn must not throw out (it is caught and
  // dropped) and must never wait for io threads. Dropped once Join began.
  void PostTask(std::function<void()> AFn);

  // Runs AFn on the task pool like PostTask, but one key task of AQueue at a
  // time, in the order posted, back to back on whichever task thread took the
  // first of them. The key routines hold one process-wide lock for each whole
  // operation: handed from one task thread to another, that lock stays idle
  // while a sleeping thread wakes up; queued here, they run without a hand-over
  // and without waking anyone, while the other task threads stay free for the
  // rest. Work that may wait long on something other than the key routines
  // does not belong here: it would hold up every key task of its queue.
  //
  // The two queues run beside each other, so a task of one never waits for a
  // task of the other (only for the key routines' lock, one operation long);
  // and the archivers' queue, when it needs a task thread, goes ahead of every
  // task already waiting for one.
  void PostKeyTask(std::function<void()> AFn, TKeyQueue AQueue = TKeyQueue::Peers);

  // True on an io thread or a task thread of any runtime: such threads must
  // never block on the network.
  static bool InNetThread();

  // Stops the io threads after their current handler, drops queued tasks,
  // and waits up to ABound for every thread to end. False when some did not.
  // A second call does nothing and answers the first call's result.
  bool Join(std::chrono::milliseconds ABound = std::chrono::milliseconds(5000));

 private:
  struct TState;
  TNetTimeouts FTimeouts;
  std::shared_ptr<TNameResolver> FResolver;
  std::shared_ptr<TState> FState;
  std::vector<std::thread> FThreads;
  bool FJoined = false;
  bool FJoinResult = true;
};

// Marks a descriptor close-on-exec, so no socket survives the updater's execve.
void SetCloseOnExec(int AFd) noexcept;

}  // namespace kelto

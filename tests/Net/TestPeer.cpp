/*
 * Implements the blocking test peer, the test listener, the loopback pair, the phrase key, the log
 * capture and the small helpers. Every read ends in ReadSome, which polls against a deadline
 * before each recv. ReadExact and ReadFrame fix one deadline up front and give each inner call
 * only what is left of it, so a read in several pieces is bounded by the caller's single time-out.
 * AnswerChallenge and ChallengeNode run the two sides of the sign challenge using only ReadFrame
 * and SendFrame.
 */
#include "Net/TestPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Core/AppLogs.h"
#include "Crypto/Crypto.h"

namespace kelto::testing {

namespace {

using TClock = std::chrono::steady_clock;

// Port 0 lets the system choose the port when the address is bound; Connect also uses it as a
// source address and overwrites the host part.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Clamps to zero so a passed deadline makes poll return at once instead of getting a negative
// time-out, which poll would treat as waiting forever.
int MillisLeft(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<TMs>(deadline - TClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Example: code 7, ID 258, payload "ab" gives 07, then 02 01 00 00 00 00 00 00, then 02 00 00 00,
// then 'a' 'b': 15 bytes, always 13 plus the payload. A negative ID goes out as its
// two's-complement bit pattern.
TBytes PeerEncode(uint8_t ACode, int64_t AID, const TBytes& APayload) {
  TBytes out;
  out.push_back(ACode);
  uint64_t id = static_cast<uint64_t>(AID);
  for (int i = 0; i < 8; ++i, id >>= 8) out.push_back(static_cast<uint8_t>(id & 0xFF));
  uint32_t len = static_cast<uint32_t>(APayload.size());
  for (int i = 0; i < 4; ++i, len >>= 8) out.push_back(static_cast<uint8_t>(len & 0xFF));
  out.insert(out.end(), APayload.begin(), APayload.end());
  return out;
}

// ---------------------------------------------------------------------------

TTestPeer::TTestPeer(int AFd) : FFd(AFd) {
  // Turns off Nagle's delay so a one-byte ping or a short frame leaves at once instead of waiting
  // for more data or an acknowledgement.
  const int one = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing in the destructor means a peer dropped by a test always ends its side of the link.
TTestPeer::~TTestPeer() { Close(); }

std::unique_ptr<TTestPeer> TTestPeer::Connect(uint16_t APort, const std::string& AFrom) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Binding before connect picks the source address; without it the kernel would use 127.0.0.1.
  if (!AFrom.empty()) {
    sockaddr_in from = Loopback(0);
    if (::inet_pton(AF_INET, AFrom.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      // The descriptor is closed before each throw, since no TTestPeer exists yet to own it.
      throw std::runtime_error("cannot connect from " + AFrom);
    }
  }
  const sockaddr_in a = Loopback(APort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // The peer takes ownership of fd from here on.
  return std::make_unique<TTestPeer>(fd);
}

// Loops because send may accept only part of the buffer; EINTR retries the same slice.
void TTestPeer::Send(const TBytes& ABytes) {
  size_t done = 0;
  while (done < ABytes.size()) {
    // MSG_NOSIGNAL makes sending to a closed link fail with an error instead of raising SIGPIPE,
    // which would end the whole test process.
    const ssize_t n = ::send(FFd, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    done += static_cast<size_t>(n);
  }
}

void TTestPeer::SendFrame(uint8_t ACode, int64_t AID, const TBytes& APayload) { Send(PeerEncode(ACode, AID, APayload)); }

void TTestPeer::SendByte(uint8_t ACode) { Send(TBytes{ACode}); }

void TTestPeer::Answer(const TPeerFrame& ARequest, const TBytes& APayload, uint8_t ACode) {
  SendFrame(ACode, ARequest.ID, APayload);
}

// Returns after the first recv that yields anything, so a caller asking for AMax bytes may get
// fewer.
size_t TTestPeer::ReadSome(uint8_t* ABuffer, size_t AMax, TMs ATimeout) {
  if (FFd < 0) throw std::runtime_error("peer closed");
  const auto deadline = TClock::now() + ATimeout;
  for (;;) {
    pollfd p{FFd, POLLIN, 0};
    // Waits again for whatever time remains, so a retry after EINTR keeps the first deadline.
    const int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw std::runtime_error("time-out waiting for bytes");
    // A return of 0 here is the other end's orderly close, passed on as 0.
    const ssize_t n = ::recv(FFd, ABuffer, AMax, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;  // reset counts as closed
    }
    return static_cast<size_t>(n);
  }
}

// One deadline covers all the pieces: with a 100 ms time-out and bytes trickling in, the last
// ReadSome gets only what is left of the 100 ms.
TBytes TTestPeer::ReadExact(size_t ASize, TMs ATimeout) {
  const auto deadline = TClock::now() + ATimeout;
  TBytes out(ASize);
  size_t have = 0;
  while (have < ASize) {
    const size_t n = ReadSome(out.data() + have, ASize - have, std::max(TMs(0), std::chrono::duration_cast<TMs>(
                                                                                  deadline - TClock::now())));
    // A close partway through names how far it got, for example "closed after 3 of 13 bytes".
    if (n == 0) throw std::runtime_error("closed after " + std::to_string(have) + " of " + std::to_string(ASize) +
                                         " bytes");
    have += n;
  }
  return out;
}

// A code listed in AOneByte ends the frame after its byte; any other code is followed by the
// 12-byte head (8 ID bytes, 4 length bytes), then the payload.
TPeerFrame TTestPeer::ReadFrame(TMs ATimeout, const std::set<uint8_t>& AOneByte) {
  const auto deadline = TClock::now() + ATimeout;
  auto left = [&] { return std::max(TMs(0), std::chrono::duration_cast<TMs>(deadline - TClock::now())); };
  TPeerFrame f;
  f.Code = ReadExact(1, left())[0];
  if (AOneByte.count(f.Code)) {
    f.OneByte = true;
    return f;
  }
  const TBytes head = ReadExact(12, left());
  uint64_t id = 0;
  // Rebuilds the little-endian fields from the highest byte down: head bytes 02 01 00 ... give ID
  // 258.
  for (int i = 7; i >= 0; --i) id = (id << 8) | head[i];
  uint32_t len = 0;
  for (int i = 11; i >= 8; --i) len = (len << 8) | head[i];
  f.ID = static_cast<int64_t>(id);
  // A zero length leaves Payload empty without touching the socket.
  f.Payload = ReadExact(len, left());
  return f;
}

// Expects exactly two requests, in order: code 99 (the probe) answered with an empty payload, then
// code 5 (the challenge) answered with the public key and the signature.
TBytes TTestPeer::AnswerChallenge(const TTestKey& AKey, TMs ATimeout) {
  const TPeerFrame probe = ReadFrame(ATimeout);
  if (probe.OneByte || probe.Code != 99) throw std::runtime_error("expected the probe");
  Answer(probe, {});
  const TPeerFrame challenge = ReadFrame(ATimeout);
  if (challenge.OneByte || challenge.Code != 5) throw std::runtime_error("expected the sign challenge");
  Answer(challenge, AKey.ChallengeAnswer(challenge.Payload));
  return challenge.Payload;
}

// Plays the requesting side: the probe goes out as ID 1 and the challenge as ID 2, and each answer
// must be code 1 and carry the matching ID.
bool TTestPeer::ChallengeNode(const TBytes& AExpectedKey, TMs ATimeout) {
  SendFrame(99, 1, {});
  const TPeerFrame probe = ReadFrame(ATimeout);
  if (probe.OneByte || probe.Code != 1 || probe.ID != 1) return false;
  const TBytes text = B("Challenge:0123456789abcdefghijkl");
  SendFrame(5, 2, text);
  const TPeerFrame answer = ReadFrame(ATimeout);
  // The first 65 bytes of the answer are taken as the public key and the rest as the signature,
  // the same layout TTestKey::ChallengeAnswer builds.
  if (answer.OneByte || answer.Code != 1 || answer.ID != 2 || answer.Payload.size() < 65) return false;
  const TBytes key(answer.Payload.begin(), answer.Payload.begin() + 65);
  const TBytes sig(answer.Payload.begin() + 65, answer.Payload.end());
  // An empty AExpectedKey skips the key comparison and checks only that the node signed with the
  // key it sent.
  if (!AExpectedKey.empty() && key != AExpectedKey) return false;
  return ECDSACheckBytesSign(text, sig, key);
}

bool TTestPeer::WaitClosed(TMs ATimeout) {
  uint8_t b;
  try {
    // ReadSome returns 1 when a byte arrives and throws on time-out, so only a close or a reset
    // yields true.
    return ReadSome(&b, 1, ATimeout) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A close also makes the socket readable, so an ended link returns false as well as one with data
// waiting.
bool TTestPeer::QuietFor(TMs AWindow) {
  pollfd p{FFd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(AWindow.count()));
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Only this end's sending stops; the peer can still read what the other side sends.
void TTestPeer::ShutdownSend() { ::shutdown(FFd, SHUT_WR); }

// Safe to call twice: the descriptor is reset to -1, which also makes later reads throw "peer
// closed".
void TTestPeer::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

// Reads the port the system gave this socket at connect, for matching the node's log of the peer.
uint16_t TTestPeer::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------

TTestListener::TTestListener() : FFd(BindShared(FHold.Port())) {
  // A failing constructor does not run the destructor, so the descriptor is released here before
  // throwing.
  if (::listen(FFd, 1024) != 0) {
    Close();
    throw std::runtime_error("listen failed");
  }
}

TTestListener::~TTestListener() { Close(); }

void TTestListener::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

std::unique_ptr<TTestPeer> TTestListener::Accept(TMs ATimeout) {
  pollfd p{FFd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(ATimeout.count()));
  } while (r < 0 && errno == EINTR);
  // Zero means the time-out passed and a negative value a poll error; both count as nobody
  // connecting.
  if (r <= 0) throw std::runtime_error("nobody connected");
  const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error("accept failed");
  return std::make_unique<TTestPeer>(fd);
}

// Runs on one thread: the blocking connect completes because the kernel queues the connection on
// the listening acceptor, so the accept after it finds it waiting.
std::pair<asio::ip::tcp::socket, std::unique_ptr<TTestPeer>> MakeLoopbackPair(asio::io_context& AIo) {
  asio::ip::tcp::acceptor acceptor(AIo, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto peer = TTestPeer::Connect(acceptor.local_endpoint().port());
  asio::ip::tcp::socket socket(AIo);
  acceptor.accept(socket);
  // The acceptor closes at return; the accepted socket and the peer stay connected.
  return {std::move(socket), std::move(peer)};
}

// ---------------------------------------------------------------------------

TTestKey::TTestKey(const std::string& APhrase) {
  // The key pair comes from the node's own phrase routine, so both halves are copied out as plain
  // bytes.
  IAsymmetricCipherKeyPair pair;
  GenECDSAKeysOnPhrase(APhrase, pair);
  PrivateKey = pair->PrivateKey;
  PublicKey = pair->PublicKey;
}

TBytes TTestKey::Sign(const TBytes& AData) const { return ECDSASignBytes(AData, PrivateKey); }

// Public key first, then the signature, the layout ChallengeNode splits at byte 65.
TBytes TTestKey::ChallengeAnswer(const TBytes& AData) const {
  TBytes out = PublicKey;
  const TBytes sig = Sign(AData);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

// ---------------------------------------------------------------------------

TLogCapture::TLogCapture(int64_t ADayCap) {
  // The log writes into the temporary folder using the wall clock until the destructor clears it.
  SetLogs(std::make_shared<TLog>(FFolder.Path(), [] { return std::chrono::system_clock::now(); }, ADayCap));
}

TLogCapture::~TLogCapture() { SetLogs(nullptr); }

// Files are read in name order and split at CRLF; a last line without CRLF ends at the file's end,
// and the +2 step then moves past the end and stops the loop.
std::vector<TLogCapture::TLine> TLogCapture::Lines() const {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(FFolder.Path())) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<TLine> lines;
  for (const auto& file : files) {
    const std::string all = ReadWholeFile(file);
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("\r\n", at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      at = end + 2;
      // "<n>\t<dd.mm.yy hh:mm:ss:zzz><marker><text>"
      const size_t tab = line.find('\t');
      // Skips the tab and the 21-character time stamp; with the tab at index 1 the marker starts
      // at 23. The npos check comes first, so the sum is never used when there is no tab.
      const size_t markerAt = tab + 1 + 21;
      // Lines too short to hold a 4-character marker are dropped rather than split.
      if (tab == std::string::npos || line.size() < markerAt + 4) continue;
      lines.push_back({line.substr(markerAt, 4), line.substr(markerAt + 4)});
    }
  }
  return lines;
}

std::vector<TLogCapture::TLine> TLogCapture::LinesWith(const std::string& ANeedle) const {
  std::vector<TLine> out;
  for (auto& l : Lines())
    if (l.Text.find(ANeedle) != std::string::npos) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------------------

bool WaitUntil(const std::function<bool()>& ACondition, TMs ATimeout) {
  const auto deadline = TClock::now() + ATimeout;
  for (;;) {
    if (ACondition()) return true;
    if (TClock::now() >= deadline) return false;
    // Polls every 2 ms; the condition is tried before the deadline check, so a condition that
    // holds exactly at the deadline still returns true.
    std::this_thread::sleep_for(TMs(2));
  }
}

size_t ThreadCount() {
  size_t n = 0;
  // On Linux each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TBytes B(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }

}  // namespace kelto::testing

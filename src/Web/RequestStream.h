// The socket of one HTTP connection as cpp-httplib reads and writes it, with
// the bounds cpp-httplib lacks: the request line and headers together may not
// exceed 64 KiB (it would buffer a header line of any length), the whole
// request must arrive within 30 s (a client trickling bytes must not hold its
// thread for ever), and each read or write waits at most 5 s. Bytes or room
// already there are taken without a wait. The head is kept as received, so
// that its framing can be checked before any body is read.
//
// The first write, when small (cpp-httplib's status line and headers), is
// held back and goes out in one send with the next write (the body), so that
// a short answer costs one send and one segment. Held bytes go out before any
// read or wait for input, before any wait for room (a content provider's
// turn), and at the latest on Flush, which the caller must call once it has
// written the answer.
//
// Used by the one thread that serves the connection; the socket stays owned
// by the caller.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

// Waits until ASocket has AEvents (or an error, or the peer's end); false after ATime.
bool WaitSocket(int ASocket, short AEvents, std::chrono::milliseconds ATime);

class TRequestStream : public httplib::Stream {
 public:
  explicit TRequestStream(int ASocket);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* APtr, size_t ASize) override;
  ssize_t write(const char* APtr, size_t ASize) override;
  void get_remote_ip_and_port(std::string& AIp, int& APort) const override;
  void get_local_ip_and_port(std::string& AIp, int& APort) const override;
  // Sends the bytes held back, if any; false when they cannot be sent.
  bool Flush() const;
  socket_t socket() const override { return FSocket; }
  using httplib::Stream::write;

  // The request line and headers read so far, up to and including the empty
  // line that ends them once it has been read.
  std::string_view Head() const { return FHead; }
  // Bytes received and not yet handed to cpp-httplib.
  bool HasUnreadBytes() const { return FStart < FEnd; }

 private:
  std::chrono::milliseconds ReadWait() const;
  // recv into FBuffer, and send, each with AFlags and again after a signal.
  ssize_t Receive(int AFlags);
  ssize_t Send(const char* APtr, size_t ASize, int AFlags);
  // Sends the held bytes, and with them as much of APtr as the socket takes
  // in the same call: answers how much of APtr went, or -1.
  ssize_t SendHeld(const char* APtr, size_t ASize) const;
  void KeepHeadByte(char AByte);

  int FSocket;
  std::chrono::steady_clock::time_point FReadDeadline;
  char FBuffer[4096];
  size_t FStart = 0, FEnd = 0;
  std::string FHead;
  bool FHeadDone = false;
  // The first write, held back (see above); mutable as the const waits send it.
  static constexpr size_t kMaxHeld = 2048;
  bool FWritten = false;
  mutable char FHeld[kMaxHeld];
  mutable size_t FHeldStart = 0, FHeldEnd = 0;
};

}  // namespace kelto

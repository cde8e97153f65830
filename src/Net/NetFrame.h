// The peer protocol's frames: one code byte, then (for every code but the
// one-byte ones) an 8-byte signed request ID, a 4-byte payload length and the
// payload, all little-endian. Which codes travel as one byte depends on the
// side of the link, so the codec leaves that to the connection kinds.
// Also the frame as the connection hands it on (TResponseData). Pure
// functions, except NewRequestId, which is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Text.h"

namespace kelto {

enum TFrameCode : uint8_t {
  StopNotice = 0,
  LoggedResponse = 1,
  QuietResponse = 2,
  SignChallenge = 5,
  Ping = 38,
  Pong = 39,
  Probe = 99,
  SubmitTxn = 100,
  ValidateTxn = 101,
  GetTxnBlocks = 104,
  GetAccountBlocks = 105,
  GetValidationBlocks = 106,
  GetRewardBlocks = 107,
  KeyInUse = 200,
};

// First byte of an answer payload.
inline constexpr uint8_t TxnAccepted = 3;
inline constexpr uint8_t ErrorAnswer = 4;
// The answer that reports a failure: the byte ErrorAnswer, then the message
// one byte per character.
TBytes ErrorAnswerWith(std::string_view AMessage);

// Error reports between nodes travel as text: this prefix (case-sensitive), a
// blank and the error number.
inline constexpr std::string_view URKErrorPrefix = "URKError";
enum TURKErrorCode : int32_t {
  URKNoAnswerInTime = -1,        // a blocking request got no answer in time
  URKSignNotVerified = 41502,    // the transaction's signature does not verify
  URKValidationNotMade = 41503,  // the node could not make its validation
  URKValidatorDidNotAnswer = 41504,
};
// "URKError <code>".
std::string URKErrorText(int32_t ACode);

// Code byte + ID + length.
inline constexpr size_t FrameHeaderSize = 13;
// ID + length, read after the code byte.
inline constexpr size_t FrameHeadTailSize = 12;
// A peer announcing more than this is cut off: the largest payload this
// protocol carries is a few tens of KiB, and the length would otherwise let
// one peer make the node reserve 4 GiB.
inline constexpr uint32_t MaxFramePayload = 64u * 1024u * 1024u;

struct TFrameHead {
  int64_t ID = 0;
  uint32_t Length = 0;
};

// The head of a full frame.
struct TCommonRequestData {
  uint8_t Code = 0;
  int64_t ID = 0;
};

// One received full frame.
struct TResponseData {
  TCommonRequestData RequestData;
  TBytes Data;
};

// The whole frame in one buffer, ready for one write.
TBytes EncodeFrame(uint8_t ACode, int64_t AID, const TBytes& APayload);
// The 12 bytes that follow the code byte.
TFrameHead DecodeFrameHead(const uint8_t* ABytes);

// Requests 104 to 107: answered with code 2 and logged at neither end.
inline bool IsRecordRangeCode(uint8_t ACode) { return ACode >= GetTxnBlocks && ACode <= GetRewardBlocks; }

// A request ID never handed out before in this process: millisecond ticks of
// the monotonic clock, moved past the last ID when two requests meet in one
// millisecond, so an answer can only ever find its own request.
int64_t NewRequestId();

}  // namespace kelto

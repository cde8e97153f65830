// The record layouts, checked against offsets written from the layout tables:
// each field is set through the record and must appear, little-endian, at its
// offset, with every other byte of the image left zero.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"

namespace kelto {
namespace {

// Writes the low width bytes of v, least significant first, and drops any higher bytes. For
// example, Le(0xFFFFFFFE, 4) gives FE FF FF FF, which is how TokenId = -2 must appear in its
// 4-byte field.
TBytes Le(uint64_t v, size_t width) {
  TBytes b(width);
  for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Counting bytes first, first+1, and so on, wrapping past 255. A block field copied to the wrong
// place or shifted by a byte then shows as a mismatch instead of blending into zeros. For example,
// Seq(3, 9) is 09 0A 0B.
TBytes Seq(size_t n, uint8_t first) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// One field's expectation: the setter writes a value into a fresh record, and the record's image
// must hold bytes at offset and zero everywhere else.
template <typename T>
struct FieldCase {
  const char* name;
  size_t offset;
  TBytes bytes;
  std::function<void(T&)> set;
};

// Each case starts from a new default block, so setters never build on one another; this relies on
// default records being all zeros. Every byte of the image is compared, not just the field, so a
// setter that spills into a neighbour or a shifted layout is caught.
template <typename T>
void CheckLayout(const std::vector<FieldCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemBlock<T> block;
    c.set(block.Data);
    const TBytes image = block.ToBytes();
    // The image must be exactly the size of the struct, so the serialised form has no header or
    // trailer of its own.
    ASSERT_EQ(image.size(), sizeof(T));
    for (size_t i = 0; i < image.size(); ++i) {
      // The field covers offsets offset to offset + size - 1. For example, Account's Address at 8
      // with 20 bytes covers 8..27.
      const bool inField = i >= c.offset && i < c.offset + c.bytes.size();
      const uint8_t want = inField ? c.bytes[i - c.offset] : 0;
      // Stops the case at its first wrong byte and reports that offset; the trace above names the
      // field.
      ASSERT_EQ(image[i], want) << "offset " << i;
    }
  }
}

// Gaps between fields, such as bytes 1..3 after the one-byte TxnType, are checked as zeros by
// every case. SenderSign's 3 bytes are expected at 277..279: 208 + 72 - 3, the end of a 72-byte
// slot starting at 208.
TEST(RecordLayout, Txn) {
  const uint64_t u = 0x0102030405060708ull;
  CheckLayout<TTxn>({
      {"TxnType", 0, {0x02}, [](TTxn& t) { t.TxnType = txUnStake; }},
      {"TokenId", 4, Le(0xFFFFFFFE, 4), [](TTxn& t) { t.TokenId = -2; }},
      {"Amount", 8, Le(u, 8), [&](TTxn& t) { t.Amount = static_cast<int64_t>(u); }},
      {"Sender.Address", 16, Seq(20, 1), [](TTxn& t) { t.Sender.Address = TAddressBlock::FromBytes(Seq(20, 1)); }},
      {"Sender.AddressId", 40, Le(u, 8), [&](TTxn& t) { t.Sender.AddressId = u; }},
      {"Sender.FromBlock", 48, Le(u, 8), [&](TTxn& t) { t.Sender.FromBlock = u; }},
      {"SenderPubKey", 56, Seq(65, 4), [](TTxn& t) { t.SenderPubKey = TPublicKeyBlock::FromBytes(Seq(65, 4)); }},
      {"Receiver.Address", 128, Seq(20, 9),
       [](TTxn& t) { t.Receiver.Address = TAddressBlock::FromBytes(Seq(20, 9)); }},
      {"Receiver.AddressId", 152, Le(u, 8), [&](TTxn& t) { t.Receiver.AddressId = u; }},
      {"Receiver.FromBlock", 160, Le(u, 8), [&](TTxn& t) { t.Receiver.FromBlock = u; }},
      {"Fee1", 168, Le(10000, 8), [](TTxn& t) { t.Fee.Fee1 = 10000; }},
      {"TokenFee1Id", 176, Le(7, 4), [](TTxn& t) { t.Fee.TokenFee1Id = 7; }},
      {"Fee2", 184, Le(u, 8), [&](TTxn& t) { t.Fee.Fee2 = static_cast<int64_t>(u); }},
      {"TokenFee2Id", 192, Le(9, 4), [](TTxn& t) { t.Fee.TokenFee2Id = 9; }},
      {"CreatedAt", 200, {0x00, 0x00, 0x00, 0x00, 0x80, 0x1d, 0xe6, 0x40}, [](TTxn& t) { t.CreatedAt = 45292.0; }},
      {"SenderSign", 208 + 69, {0x30, 0x01, 0x02},
       [](TTxn& t) { t.SenderSign = TSign::FromBytes({0x30, 0x01, 0x02}); }},
      {"ValidationId", 280, Le(u, 8), [&](TTxn& t) { t.ValidationId = u; }},
      {"RewardId", 288, Le(u, 8), [&](TTxn& t) { t.RewardId = u; }},
      {"Reserv", 296, Le(u, 8), [&](TTxn& t) { t.Reserv = static_cast<int64_t>(u); }},
      {"PreviousHash", 304, Seq(32, 100), [](TTxn& t) { t.PreviousHash = THashBlock::FromBytes(Seq(32, 100)); }},
  });
}

// The fields sit back to back: Address ends at 28, where PreviousHash starts, so no padding bytes
// are expected here.
TEST(RecordLayout, Account) {
  const uint64_t u = 0x1112131415161718ull;
  CheckLayout<TAccount>({
      {"TxId", 0, Le(u, 8), [&](TAccount& a) { a.TxId = u; }},
      {"Address", 8, Seq(20, 1), [](TAccount& a) { a.Address = TAddressBlock::FromBytes(Seq(20, 1)); }},
      {"PreviousHash", 28, Seq(32, 50), [](TAccount& a) { a.PreviousHash = THashBlock::FromBytes(Seq(32, 50)); }},
  });
}

// Sign fills its whole 72-byte slot (89..160), so the zero bytes expected before a shorter
// signature do not arise here. Offsets 161..167 stay zero before TxnId at 168.
TEST(RecordLayout, Validation) {
  const uint64_t u = 0x2122232425262728ull;
  CheckLayout<TValidation>({
      {"SignerId", 0, Le(u, 8), [&](TValidation& v) { v.SignerId = u; }},
      {"StartedAt", 8, {0x00, 0x00, 0x00, 0x00, 0x80, 0x1d, 0xe6, 0x40}, [](TValidation& v) { v.StartedAt = 45292.0; }},
      {"FinishedAt", 16, {0x00, 0x00, 0x00, 0x00, 0x80, 0x1d, 0xe6, 0x40},
       [](TValidation& v) { v.FinishedAt = 45292.0; }},
      {"SignerPubKey", 24, Seq(65, 3),
       [](TValidation& v) { v.SignerPubKey = TPublicKeyBlock::FromBytes(Seq(65, 3)); }},
      {"Sign", 89, Seq(72, 80), [](TValidation& v) { v.Sign = TSign::FromBytes(Seq(72, 80)); }},
      {"TxnId", 168, Le(u, 8), [&](TValidation& v) { v.TxnId = u; }},
      {"PreviousHash", 176, Seq(32, 7),
       [](TValidation& v) { v.PreviousHash = THashBlock::FromBytes(Seq(32, 7)); }},
  });
}

// The one-byte RewardType is followed by seven zero bytes before RecieverAddressId at 8.
TEST(RecordLayout, Reward) {
  const uint64_t u = 0x3132333435363738ull;
  CheckLayout<TReward>({
      {"RewardType", 0, {0x01}, [](TReward& r) { r.RewardType = rtVellumMint; }},
      {"RecieverAddressId", 8, Le(u, 8), [&](TReward& r) { r.RecieverAddressId = u; }},
      {"Amount", 16, Le(u, 8), [&](TReward& r) { r.Amount = u; }},
      {"TxnId", 24, Le(u, 8), [&](TReward& r) { r.TxnId = u; }},
      {"PreviousHash", 32, Seq(32, 9), [](TReward& r) { r.PreviousHash = THashBlock::FromBytes(Seq(32, 9)); }},
  });
}

TEST(RecordLayout, TransactionsStartAsZeros) {
  // Even a default-initialised transaction over dirty memory is all zeros.
  alignas(TTxn) unsigned char storage[sizeof(TTxn)];
  // Filling the storage with 0xCC first means any byte the default constructor leaves untouched,
  // padding included, would show up as nonzero.
  std::memset(storage, 0xCC, sizeof storage);
  // Placement new builds the record in the dirty buffer. Because nothing was allocated, only the
  // destructor call below ends it.
  auto* t = new (storage) TTxn;
  const auto* bytes = reinterpret_cast<const uint8_t*>(t);
  for (size_t i = 0; i < sizeof(TTxn); ++i) ASSERT_EQ(bytes[i], 0) << i;
  t->~TTxn();
  // The serialised default transaction is 336 zero bytes, the size the other tests decode.
  EXPECT_EQ(TMemBlock<TTxn>().ToBytes(), TBytes(336, 0));
}

TEST(RecordLayout, ReceivedBytesSurviveCopies) {
  // Padding and unknown type values arrive from peers and must stay as they are.
  TBytes image(336);
  // Byte i holds 0xFF - i, so each offset has its own value. A copy that zeroes, reorders or
  // shifts bytes cannot match.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xFF - i);
  // 7 is not one of the transaction types the tests use, and it must come back unchanged.
  image[0] = 7;
  const auto received = TMemBlock<TTxn>::FromBytes(image);
  // Both copy construction and copy assignment are exercised before comparing.
  const TMemBlock<TTxn> copy = received;
  TMemBlock<TTxn> assigned;
  assigned = copy;
  EXPECT_EQ(assigned.ToBytes(), image);
  EXPECT_EQ(static_cast<int>(assigned.Data.TxnType), 7);

  TBytes reward(64, 0xA5);
  // A reward image of one repeated nonzero byte must round-trip whole.
  EXPECT_EQ(TMemBlock<TReward>::FromBytes(reward).ToBytes(), reward);
}

}  // namespace
}  // namespace kelto

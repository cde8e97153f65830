// The word table and new seed phrases.
#include "Crypto/WordsPool.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Crypto/OpenSslRef.h"
#include "Platform/Text.h"

namespace kelto {
namespace {

// The table holds "media" twice, at 1107 and again at 1115 between "mercy" and "merit"; pinning
// both copies makes a change to either show here.
TEST(WordsPool, FixedPoints) {
  EXPECT_EQ(Words.size(), 2048u);
  EXPECT_EQ(Words[0], "abandon");
  EXPECT_EQ(Words[2047], "zoo");
  EXPECT_EQ(Words[1107], "media");
  EXPECT_EQ(Words[1114], "mercy");
  EXPECT_EQ(Words[1115], "media");
  EXPECT_EQ(Words[1116], "merit");
}

// Words are joined by single spaces with none at either end, so the digest covers every word's
// spelling and position; editing or moving any entry changes it.
TEST(WordsPool, TheWholeTableHashesToTheSpecValue) {
  std::string joined;
  for (size_t i = 0; i < Words.size(); ++i) {
    if (i) joined += ' ';
    joined += Words[i];
  }
  EXPECT_EQ(testing::ref::ToLowerHex(testing::ref::Sha256(joined)),
            "3c927379383c69792e93750640c8f4dfe3b921342d9ecc6fa6c26df36d748159");
}

TEST(WordsPool, ShapeOfTheTable) {
  std::map<size_t, int> byLength;
  size_t letters = 0;
  std::set<std::string_view> distinct;
  for (size_t i = 0; i < Words.size(); ++i) {
    const std::string_view w = Words[i];
    ASSERT_GE(w.size(), 3u);
    ASSERT_LE(w.size(), 8u);
    for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
    byLength[w.size()]++;
    letters += w.size();
    distinct.insert(w);
    // Index 1115 is skipped because its "media" follows "mercy". Every other neighbouring pair
    // must rise strictly, which together with the single repeat gives the 2047 distinct words
    // below.
    if (i > 0 && i != 1115) {
      EXPECT_LT(Words[i - 1], w) << i;
    }
  }
  EXPECT_EQ(distinct.size(), 2047u);
  EXPECT_EQ(letters, 11063u);
  EXPECT_EQ(byLength, (std::map<size_t, int>{{3, 103}, {4, 444}, {5, 555}, {6, 507}, {7, 351}, {8, 88}}));
}

TEST(WordsPool, NewPhrasesAreTwelveTableWordsDrawnOverTheWholeTable) {
  std::map<std::string_view, int> indexOf;
  // emplace keeps the first index of a repeated key, so "media" maps to 1107; at 1107/512 = 2 it
  // counts in the same quarter as its copy at 1115 would.
  for (size_t i = 0; i < Words.size(); ++i) indexOf.emplace(Words[i], static_cast<int>(i));
  std::set<std::string> phrases;
  int quarter[4] = {0, 0, 0, 0};
  const int kPhrases = 500;
  for (int n = 0; n < kPhrases; ++n) {
    const std::string p = GenSeedPhrase();
    // Twelve words of three to eight letters joined by eleven spaces give from 12*3+11 = 47 up to
    // 12*8+11 = 107 characters.
    ASSERT_GE(p.size(), 47u);
    ASSERT_LE(p.size(), 107u);
    ASSERT_NE(p.front(), ' ');
    ASSERT_NE(p.back(), ' ');
    const auto parts = Split(p, " ");
    ASSERT_EQ(parts.size(), 12u) << p;
    for (const auto& w : parts) {
      auto it = indexOf.find(w);
      ASSERT_NE(it, indexOf.end()) << w;
      quarter[it->second / 512]++;
    }
    phrases.insert(p);
  }
  EXPECT_EQ(phrases.size(), static_cast<size_t>(kPhrases));  // consecutive calls differ
  // 6000 draws: each quarter of the table expects 1500 (sd about 34).
  for (int q = 0; q < 4; ++q) {
    EXPECT_GT(quarter[q], 1300) << q;
    EXPECT_LT(quarter[q], 1700) << q;
  }
}

}  // namespace
}  // namespace kelto

// What the doctor learns about a stored key pair.

#include "models/keys.hpp"

#include <gtest/gtest.h>

namespace orvel::models {
namespace {

// Both halves of one generated pair, kept apart so that the test can combine halves of different
// pairs.
struct Pair {
  RsaPublicKey publicKey;
  RsaPrivateKey privateKey;
};

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed generation is
// recorded but does not stop the dereferences below.
Pair makePair(int bits) {
  auto pems = generateKeyPair(bits);
  EXPECT_TRUE(pems.ok());
  return {*parsePublicKeyPem(pems->first), *parsePrivateKeyPem(pems->second)};
}

// Two pairs of equal size show that match depends on the keys and not on their lengths.
TEST(InspectKeyPair, TellsSizesAndWhetherTheHalvesBelongTogether) {
  const Pair a = makePair(2048);
  const Pair b = makePair(2048);
  const Pair small = makePair(1024);

  auto same = inspectKeyPair(a.publicKey, a.privateKey);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->publicIsRsa);
  EXPECT_TRUE(same->privateIsRsa);
  EXPECT_EQ(same->publicBits, 2048);
  EXPECT_EQ(same->privateBits, 2048);
  EXPECT_TRUE(same->match);

  auto crossed = inspectKeyPair(a.publicKey, b.privateKey);
  ASSERT_TRUE(crossed.ok());
  EXPECT_FALSE(crossed->match);

  auto mixed = inspectKeyPair(small.publicKey, a.privateKey);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->publicBits, 1024);
  EXPECT_EQ(mixed->privateBits, 2048);
  EXPECT_FALSE(mixed->match);

  // An empty half is an error, while halves of different pairs are a good result with match false.
  EXPECT_FALSE(inspectKeyPair(RsaPublicKey{}, a.privateKey).ok());
  EXPECT_FALSE(inspectKeyPair(a.publicKey, RsaPrivateKey{}).ok());
}

}  // namespace
}  // namespace orvel::models

// The login cache the console servers share: entries that age out, folded names, failures that drop a
// user's entries, the hold of a name from an address after repeated failures, and of an address that fails
// many names.
#include "hvnrt/hvlogin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {
constexpr const char* kPeer = "127.0.0.7";
constexpr const char* kAnn = "CN=Ann Able/O=Acme";

const std::string& digestA() {
  static const std::string d = hvDigestPassword("secret-a");
  return d;
}

TEST(LoginDigest, NinetySixUpperHexDigitsThatDependOnThePassword) {
  const std::string d = digestA();
  ASSERT_EQ(d.size(), 96u);
  for (char c : d) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << d;
  EXPECT_EQ(hvDigestPassword("secret-a"), d);
  EXPECT_NE(hvDigestPassword("secret-b"), d);
  EXPECT_EQ(hvDigestPassword(nullptr), hvDigestPassword(""));
}

TEST(LoginCacheKey, DependsOnTheFoldedNameAndThePasswordAndIsNoDigest) {
  const std::string k = hvLoginCacheKey(kAnn, "secret-a");
  ASSERT_EQ(k.size(), 64u);
  EXPECT_EQ(hvLoginCacheKey("cn=ann able/o=ACME", "secret-a"), k);
  EXPECT_NE(hvLoginCacheKey(kAnn, "secret-b"), k);
  EXPECT_NE(hvLoginCacheKey("CN=Bob/O=Acme", "secret-a"), k);
  // The name ends where the password begins: moving bytes between them makes another key.
  EXPECT_NE(hvLoginCacheKey(std::string(kAnn) + "s", "ecret-a"), k);
  EXPECT_EQ(hvLoginCacheKey(kAnn, nullptr), hvLoginCacheKey(kAnn, ""));
  EXPECT_EQ(digestA().find(k), std::string::npos);
}

TEST(LoginCache, EntriesAgeOutAndNamesFoldCase) {
  HvLoginCache cache;
  cache.Remember(kAnn, digestA(), {kAnn, "Ann"}, HV_ACCESS_AUTHOR, 1000);
  HvLoginCache::Entry* e = cache.Find("cn=ann able/o=ACME", digestA(), 1000 + 5 * 60 * 1000 - 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level, HV_ACCESS_AUTHOR);
  EXPECT_EQ(e->names.size(), 2u);
  EXPECT_EQ(cache.Find(kAnn, hvDigestPassword("other"), 1000), nullptr);
  // At the cache time the entry is gone for good, also for a later look with an older clock value.
  EXPECT_EQ(cache.Find(kAnn, digestA(), 1000 + 5 * 60 * 1000), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LoginCache, FailureDropsEveryEntryOfTheUserOnly) {
  HvLoginCache cache;
  cache.Remember(kAnn, digestA(), {kAnn}, HV_ACCESS_READER, 0);
  cache.Remember(kAnn, hvDigestPassword("older"), {kAnn}, HV_ACCESS_READER, 0);
  cache.Remember("CN=Bob/O=Acme", digestA(), {"CN=Bob/O=Acme"}, HV_ACCESS_READER, 0);
  // A name that merely begins like Ann's keeps its entry.
  cache.Remember(std::string(kAnn) + "x", digestA(), {"x"}, HV_ACCESS_READER, 0);
  cache.Failed(kPeer, "CN=ANN ABLE/O=Acme", 10);
  EXPECT_EQ(cache.Find(kAnn, digestA(), 10), nullptr);
  EXPECT_EQ(cache.Find(kAnn, hvDigestPassword("older"), 10), nullptr);
  EXPECT_NE(cache.Find("CN=Bob/O=Acme", digestA(), 10), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  cache.Forget("CN=Bob/O=Acme", digestA());
  EXPECT_EQ(cache.Find("CN=Bob/O=Acme", digestA(), 10), nullptr);
}

TEST(LoginCache, RepeatedFailuresHoldBackTheNameFromThatAddressOnly) {
  struct Case {
    const char* what;
    std::uint64_t spacing;  // between the failures
    bool held;
  };
  const Case cases[] = {
      {"five within the minute", 1000, true},
      {"five spread beyond the minute", 20 * 1000, false},
  };
  for (const Case& c : cases) {
    HvLoginCache cache;
    std::uint64_t now = 100000;
    for (int i = 0; i < 5; ++i, now += c.spacing) {
      EXPECT_FALSE(cache.HeldBack(kPeer, kAnn, now)) << c.what << " " << i;
      cache.Failed(kPeer, kAnn, now);
    }
    const std::uint64_t last = now - c.spacing;
    EXPECT_EQ(cache.HeldBack(kPeer, "cn=ann able/o=ACME", last), c.held) << c.what;
    // Neither another name from that address nor the name from another address is held.
    EXPECT_FALSE(cache.HeldBack(kPeer, "CN=Other/O=Acme", last)) << c.what;
    EXPECT_FALSE(cache.HeldBack("127.0.0.8", kAnn, last)) << c.what;
    EXPECT_EQ(cache.HeldBack(kPeer, kAnn, last + 30 * 1000 - 1), c.held) << c.what;
    EXPECT_FALSE(cache.HeldBack(kPeer, kAnn, last + 30 * 1000)) << c.what;
  }
}

TEST(LoginCache, AnAddressThatFailsManyNamesIsHeldForEveryName) {
  HvLoginCache cache;
  std::uint64_t now = 100000;
  // Nine names once each, and one of them again and again: still nine names.
  for (int i = 0; i < 9; ++i, now += 1000)
    cache.Failed(kPeer, "CN=Guess " + std::to_string(i) + "/O=Acme", now);
  for (int i = 0; i < 3; ++i, now += 1000) cache.Failed(kPeer, "cn=guess 0/o=acme", now);
  EXPECT_FALSE(cache.HeldBack(kPeer, kAnn, now));
  cache.Failed(kPeer, "CN=Guess 9/O=Acme", now);
  EXPECT_TRUE(cache.HeldBack(kPeer, kAnn, now));
  EXPECT_TRUE(cache.HeldBack(kPeer, kAnn, now + 30 * 1000 - 1));
  EXPECT_FALSE(cache.HeldBack(kPeer, kAnn, now + 30 * 1000));
  // The names it tried stay free from any other address.
  EXPECT_FALSE(cache.HeldBack("127.0.0.8", "CN=Guess 9/O=Acme", now));
  EXPECT_FALSE(cache.HeldBack("127.0.0.8", kAnn, now));

  // Names spread beyond the window do not add up.
  HvLoginCache slow;
  for (int i = 0; i < 10; ++i)
    slow.Failed(kPeer, "CN=Guess " + std::to_string(i) + "/O=Acme", 100000 + i * 7000);
  EXPECT_FALSE(slow.HeldBack(kPeer, kAnn, 100000 + 9 * 7000));
}

TEST(LoginCache, APolicyOfItsOwn) {
  HvLoginCache cache(HvLoginPolicy{100, 2, 50, 10, 3});
  cache.Remember(kAnn, digestA(), {kAnn}, HV_ACCESS_MANAGER, 0);
  EXPECT_NE(cache.Find(kAnn, digestA(), 99), nullptr);
  EXPECT_EQ(cache.Find(kAnn, digestA(), 100), nullptr);
  cache.Failed(kPeer, kAnn, 200);
  EXPECT_FALSE(cache.HeldBack(kPeer, kAnn, 201));
  cache.Failed(kPeer, kAnn, 240);
  EXPECT_TRUE(cache.HeldBack(kPeer, kAnn, 249));
  EXPECT_FALSE(cache.HeldBack(kPeer, kAnn, 250));
  // The third name within the window holds the address.
  cache.Failed(kPeer, "CN=Bob/O=Acme", 260);
  EXPECT_FALSE(cache.HeldBack(kPeer, "CN=Cy/O=Acme", 261));
  cache.Failed(kPeer, "CN=Dee/O=Acme", 270);
  EXPECT_TRUE(cache.HeldBack(kPeer, "CN=Cy/O=Acme", 279));
  EXPECT_FALSE(cache.HeldBack(kPeer, "CN=Cy/O=Acme", 280));
}
}  // namespace

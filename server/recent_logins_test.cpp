/*
 * Tests the memory of successful password checks with a clock moved by hand and a hash that counts
 * its calls. The count tells a remembered answer (no new call) from a derived one (one more),
 * since both return the same result. The fixture joins the two around an object with a lifetime of
 * 60 seconds and room for two entries.
 */
#include "server/recent_logins.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbal::server {
namespace {

using Clock = RecentLogins::Clock;

// A stand-in for the derivation that counts its calls.
struct CountingHash {
  int calls = 0;
  RecentLogins::HashFunction function() {
    return [this](const std::string& password, const std::string& salt, int iterations) {
      ++calls;
      // Each input is part of the text, so another salt, count or password gives another hash.
      return "h:" + salt + ":" + std::to_string(iterations) + ":" + password;
    };
  }
};

class RecentLoginsTest : public ::testing::Test {
 protected:
  RecentLoginsTest() : logins_(std::chrono::seconds(60), 2) {
    // Reads now_ through this; now_ is declared after logins_, but it is initialised by the time
    // this body runs.
    logins_.SetClock([this] { return now_; });
  }
  bool Verify(const std::string& password, const std::string& stored,
              const std::string& salt = "salt") {
    return logins_.Verify(password, salt, 1000, stored, hash_.function());
  }

  RecentLogins logins_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  CountingHash hash_;
  const std::string stored_ = "h:salt:1000:secret";
};

TEST_F(RecentLoginsTest, ASuccessIsRememberedForItsLifetimeOnly) {
  EXPECT_TRUE(Verify("secret", stored_));
  EXPECT_EQ(hash_.calls, 1);
  now_ += std::chrono::seconds(59);
  EXPECT_TRUE(Verify("secret", stored_));
  EXPECT_EQ(hash_.calls, 1);  // answered from memory
  // 59 + 2 = 61 seconds after the first check: the hit at 59 seconds must not have extended the
  // lifetime.
  now_ += std::chrono::seconds(2);
  EXPECT_TRUE(Verify("secret", stored_));
  EXPECT_EQ(hash_.calls, 2);  // expired: derived again
}

TEST_F(RecentLoginsTest, WrongPasswordsAndChangedHashesAlwaysCostTheDerivation) {
  EXPECT_TRUE(Verify("secret", stored_));
  struct Case {
    const char* name;
    std::string password, stored, salt;
    bool match;
  } cases[] = {
      {"wrong password", "secreT", stored_, "salt", false},
      {"empty password", "", stored_, "salt", false},
      // A new password: the old one no longer opens the account.
      {"stored hash changed", "secret", "h:salt:1000:other", "salt", false},
      {"new password under the new hash", "other", "h:salt:1000:other", "salt", true},
      {"salt changed", "secret", "h:pepper:1000:secret", "pepper", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int before = hash_.calls;
      // In the last two cases the first attempt costs one call and the second none; the other
      // cases cost one each time.
      EXPECT_EQ(Verify(c.password, c.stored, c.salt), c.match);
      // A failure is never remembered; a new success is derived once.
      EXPECT_EQ(hash_.calls - before, c.match && attempt == 1 ? 0 : 1);
    }
  }
}

TEST_F(RecentLoginsTest, LifetimeZeroRemembersNothingAndFullMemoryStaysCorrect) {
  logins_.SetLifetime(std::chrono::seconds(0));
  EXPECT_TRUE(Verify("secret", stored_));
  EXPECT_TRUE(Verify("secret", stored_));
  EXPECT_EQ(hash_.calls, 2);

  logins_.SetLifetime(std::chrono::seconds(60));
  // Three accounts in a memory of two: every answer stays right.
  for (int round = 0; round < 2; ++round) {
    for (const char* password : {"a", "b", "c"}) {
      EXPECT_TRUE(Verify(password, std::string("h:salt:1000:") + password));
      // None of the three passwords is the one behind stored_, so the success just remembered must
      // not answer this check.
      EXPECT_FALSE(Verify(password, stored_));
    }
  }
}

}  // namespace
}  // namespace nimbal::server

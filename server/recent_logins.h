// Log-ins verified a short while ago.
//
// A password is checked against its stored PBKDF2 hash, which takes a
// deliberate fraction of a second. A client's job logs in several times in a
// row (building its lists, then sending), each time with the same password;
// a success is remembered for a short, configurable time so that the next
// log-ins of that job skip the derivation.
//
// What is remembered is never the password nor anything that checks a guess
// faster than the stored hash does without this process: each entry is an
// HMAC-SHA256 under a random key that exists only in this process's memory,
// over the salt, the round count, the stored hash and the password. A changed
// password (a new stored hash or salt) therefore never matches an old entry.
// Failed checks are never remembered, so every wrong guess costs the whole
// derivation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace nimbal::server {

class RecentLogins {
 public:
  using Clock = std::chrono::steady_clock;
  // The derivation itself: (password, salt, iterations) -> hash, empty on
  // failure.
  using HashFunction =
      std::function<std::string(const std::string&, const std::string&, int)>;

  explicit RecentLogins(std::chrono::seconds lifetime, size_t capacity = 4096);

  // The process's log-ins, used by the stores. Its lifetime is set from the
  // server's configuration at start.
  static RecentLogins& Process();

  // How long a success is remembered; 0 turns remembering off (and forgets).
  void SetLifetime(std::chrono::seconds lifetime);

  // Whether `password` matches `stored_hash` (derived with `salt` and
  // `iterations` by `hash`). A match remembered and not yet expired is
  // answered without deriving.
  [[nodiscard]] bool Verify(const std::string& password, const std::string& salt, int iterations,
                            const std::string& stored_hash, const HashFunction& hash);

  // For tests: the clock the lifetimes are measured on.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Impl;
  std::string Tag(const std::string& password, const std::string& salt, int iterations,
                  const std::string& stored_hash) const;

  std::chrono::seconds lifetime_;
  size_t capacity_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbal::server

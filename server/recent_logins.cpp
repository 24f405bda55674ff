/*
 * Answers repeated password checks from a map of keyed tags and falls back to the slow derivation
 * when no live tag is found. Verify builds the tag, looks it up, derives on a miss and stores the
 * tag with its end time after a match. One mutex guards the map and the lifetime, and it is not
 * held while the hash function runs.
 */
#include "server/recent_logins.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <mutex>

namespace nimbal::server {
namespace {

constexpr size_t kKeySize = 32;

// Writes the length as four bytes, lowest first, ahead of the text: a length of 300 becomes 2C 01
// 00 00. Without the lengths, the neighbours "ab", "c" and "a", "bc" would give the same message
// and so the same tag.
void PutCounted(std::string* out, const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(n >> (8 * i)));
  out->append(text);
}

}  // namespace

struct RecentLogins::Impl {
  unsigned char key[kKeySize];
  std::mutex mutex;
  // Tag -> when it stops counting.
  std::map<std::string, Clock::time_point> entries;

  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
  // freed.
  ~Impl() { OPENSSL_cleanse(key, sizeof key); }
};

RecentLogins::RecentLogins(std::chrono::seconds lifetime, size_t capacity)
    : lifetime_(lifetime),
      capacity_(capacity),
      now_([] { return Clock::now(); }),
      impl_(std::make_shared<Impl>()) {
  if (RAND_bytes(impl_->key, sizeof impl_->key) != 1) {
    // Without a key nothing may be remembered.
    lifetime_ = std::chrono::seconds(0);
  }
}

RecentLogins& RecentLogins::Process() {
  // Never deleted, so threads still running while the process exits do not meet a destroyed
  // object.
  static RecentLogins* logins = new RecentLogins(std::chrono::seconds(120));
  return *logins;
}

void RecentLogins::SetLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A negative lifetime counts as 0. Entries already stored keep the end they were given; a new
  // lifetime other than 0 applies to later ones.
  lifetime_ = lifetime < std::chrono::seconds(0) ? std::chrono::seconds(0) : lifetime;
  if (lifetime_.count() == 0) impl_->entries.clear();
}

std::string RecentLogins::Tag(const std::string& password, const std::string& salt,
                              int iterations, const std::string& stored_hash) const {
  std::string message;
  PutCounted(&message, salt);
  PutCounted(&message, std::to_string(iterations));
  PutCounted(&message, stored_hash);
  PutCounted(&message, password);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = HMAC(EVP_sha256(), impl_->key, static_cast<int>(sizeof impl_->key),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       mac, &length) != nullptr;
  // The message holds the password in the clear, so it is wiped before its memory is released,
  // also when the HMAC failed.
  OPENSSL_cleanse(message.data(), message.size());
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(mac), length);
}

bool RecentLogins::Verify(const std::string& password, const std::string& salt, int iterations,
                          const std::string& stored_hash, const HashFunction& hash) {
  std::chrono::seconds lifetime;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    lifetime = lifetime_;
  }
  std::string tag;
  if (lifetime.count() > 0) {
    tag = Tag(password, salt, iterations, stored_hash);
    if (!tag.empty()) {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      auto it = impl_->entries.find(tag);
      if (it != impl_->entries.end()) {
        if (now_() < it->second) return true;
        // An expired entry is dropped, and the password then goes through the full derivation like
        // an unknown one.
        impl_->entries.erase(it);
      }
    }
  }
  // Runs without the lock, so one slow derivation does not hold up other log-ins.
  const std::string derived = hash(password, salt, iterations);
  // The sizes must agree first, since CRYPTO_memcmp reads the same count from both. Its time does
  // not depend on where the bytes differ.
  const bool match = !derived.empty() && derived.size() == stored_hash.size() &&
                     CRYPTO_memcmp(derived.data(), stored_hash.data(), derived.size()) == 0;
  if (!match || tag.empty()) return match;

  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Read again under the lock: SetLifetime may have turned remembering off during the derivation,
  // and an entry added now would outlive its clearing.
  if (lifetime_.count() == 0) return true;
  const Clock::time_point now = now_();
  if (impl_->entries.size() >= capacity_) {
    // Expired entries go first; when all are live, the one nearest its end.
    std::erase_if(impl_->entries, [now](const auto& e) { return e.second <= now; });
    while (impl_->entries.size() >= capacity_) {
      auto soonest = impl_->entries.begin();
      for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
        if (it->second < soonest->second) soonest = it;
      }
      impl_->entries.erase(soonest);
    }
  }
  impl_->entries[tag] = now + lifetime_;
  return true;
}

}  // namespace nimbal::server

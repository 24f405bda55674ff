#include <openssl/evp.h>
#include <openssl/rand.h>
#include <xxhash.h>

#include <cstring>

#include "server/store/types.h"

namespace nimbal::server {

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    return {};
  }
  return s;
}


std::string HashPassword(const std::string& password, const std::string& salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return {};
  }
  return out;
}

BlobHash BlobKey(std::string_view data, int probe) {
  XXH128_hash_t h = XXH3_128bits_withSeed(data.data(), data.size(), static_cast<XXH64_hash_t>(probe));
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  BlobHash key;
  static_assert(sizeof c.digest == sizeof key);
  std::memcpy(key.data(), c.digest, key.size());
  return key;
}

std::optional<BlobHash> RandomBlobKey() {
  BlobHash key{};
  std::string r = RandomBytes(key.size());
  if (r.size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), r.data(), key.size());
  return key;
}

}  // namespace nimbal::server

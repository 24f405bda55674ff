/*
 * Derives blob keys from content, hashes passwords and draws random bytes. BlobKey gives the same
 * content another key for each probe number, and IsProbeKey recognises such a key by trying the
 * probes again. RandomBytes and HashPassword report failure as an empty string, which
 * RandomBlobKey turns into nullopt.
 */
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
  // The canonical form is big-endian, so a key has the same bytes on every machine; the plain hash
  // struct would follow the host's byte order.
  XXH128_canonicalFromHash(&c, h);
  BlobHash key;
  static_assert(sizeof c.digest == sizeof key);
  std::memcpy(key.data(), c.digest, key.size());
  return key;
}

bool IsProbeKey(std::string_view key, std::string_view data) {
  // The memcmp below reads a whole key's length, so a key of another length must stop here.
  if (key.size() != sizeof(BlobHash)) return false;
  for (int probe = 0; probe < kBlobKeyProbes; ++probe) {
    BlobHash k = BlobKey(data, probe);
    if (std::memcmp(k.data(), key.data(), k.size()) == 0) return true;
  }
  return false;
}

std::string KeyText(std::string_view key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (unsigned char c : key) {
    // High half first: byte 0x3c becomes "3c".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<BlobHash> RandomBlobKey() {
  BlobHash key{};
  std::string r = RandomBytes(key.size());
  if (r.size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), r.data(), key.size());
  return key;
}

}  // namespace nimbal::server

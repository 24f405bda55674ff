#include "engine/transfer/checksums.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace nimbal {
namespace {

inline uint32_t Signed(unsigned char b) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(b)));
}

// One digest context per thread, reused for every block: MD5 runs once per
// block sent and per candidate of the delta search.
struct Md5Context {
  Md5Context() : md(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx(EVP_MD_CTX_new()) {}
  ~Md5Context() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  EVP_MD* md;
  EVP_MD_CTX* ctx;
};

}  // namespace

WeakChecksum ComputeWeakChecksum(const void* data, size_t length) {
  const auto* b = static_cast<const unsigned char*>(data);
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  uint32_t byte_sum = 0;
  size_t i = 0;
  if (length > 4) {
    for (; i < length - 4; i += 4) {
      s2 += 4 * (s1 + Signed(b[i])) + 3 * Signed(b[i + 1]) + 2 * Signed(b[i + 2]) +
            Signed(b[i + 3]);
      s1 += Signed(b[i]) + Signed(b[i + 1]) + Signed(b[i + 2]) + Signed(b[i + 3]);
      byte_sum += static_cast<uint32_t>(b[i]) + b[i + 1] + b[i + 2] + b[i + 3];
    }
  }
  for (; i < length; ++i) {
    s1 += Signed(b[i]);
    s2 += s1;
    byte_sum += b[i];
  }
  return {(s1 & 0xFFFFu) | (s2 << 16), byte_sum};
}

void RollingChecksum::Update(const void* data, size_t length) {
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) RollIn(b[i]);
}

Md5Digest ComputeMd5(const void* data, size_t length) {
  thread_local Md5Context context;
  Md5Digest digest{};
  unsigned int size = 0;
  if (context.md == nullptr || context.ctx == nullptr ||
      EVP_DigestInit_ex2(context.ctx, context.md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data, length) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &size) != 1 || size != digest.size()) {
    // Only a crypto library without MD5 gets here; no block can be described
    // without it.
    throw std::runtime_error("MD5 is not available");
  }
  return digest;
}

}  // namespace nimbal

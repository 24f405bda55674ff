#include "engine/transfer/checksums.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
  // Sixteen bytes at a time. Over a run of n bytes the sums move on as
  //   s2 += n * s1 + sum((n - j) * b[j]),   s1 += sum(b[j]),
  // so each lane keeps its share of the byte sums, of the weighted sums and
  // of s1 as it stood before each chunk; everything wraps in 32 bits as the
  // byte-by-byte form does, so the result is the same bit for bit.
  const size_t chunks = length / 16;
  if (chunks > 0) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i v_s1 = zero;        // byte sums of the chunks so far
    __m128i v_before = zero;    // sums of v_s1 as it stood before each chunk
    __m128i v_weighted = zero;  // weighted byte sums
    __m128i v_bytes = zero;     // unsigned byte sums, two 64-bit lanes
    for (size_t c = 0; c < chunks; ++c) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * c));
      // Each byte sign-extended into 16 bits.
      const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
      const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
      v_before = _mm_add_epi32(v_before, v_s1);
      v_s1 = _mm_add_epi32(v_s1, _mm_add_epi32(_mm_madd_epi16(low, ones),
                                               _mm_madd_epi16(high, ones)));
      v_weighted = _mm_add_epi32(v_weighted, _mm_add_epi32(_mm_madd_epi16(low, weights_low),
                                                           _mm_madd_epi16(high, weights_high)));
      v_bytes = _mm_add_epi64(v_bytes, _mm_sad_epu8(x, zero));
    }
    auto lanes = [](__m128i v) {
      alignas(16) uint32_t lane[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
      return lane[0] + lane[1] + lane[2] + lane[3];
    };
    s2 = 16u * lanes(v_before) + lanes(v_weighted);
    s1 = lanes(v_s1);
    alignas(16) uint64_t bytes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), v_bytes);
    byte_sum = static_cast<uint32_t>(bytes[0] + bytes[1]);
    i = chunks * 16;
  }
#endif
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

#include "engine/transfer/checksums.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define NIMBAL_MD5_LANES 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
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

#ifdef NIMBAL_MD5_LANES
namespace {

constexpr size_t kMd5Lanes = 8;
constexpr size_t kMd5Chunk = 64;

// floor(abs(sin(i + 1)) * 2^32), the constants of the 64 steps.
constexpr uint32_t kMd5Steps[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

// One step, and four in a row, of the lanes' digest; the step functions are
// defined for each instruction set below. Macros, so that the shifts stay
// immediates and the code stays in the function compiled for the set.
#define NIMBAL_MD5_STEP(f, a, b, c, d, i, g, s)                                              \
  a = _mm256_add_epi32(                                                                      \
      NIMBAL_MD5_ROTL(                                                                       \
          _mm256_add_epi32(_mm256_add_epi32(a, f(b, c, d)),                                  \
                           _mm256_add_epi32(w[g], _mm256_set1_epi32(static_cast<int>(        \
                                                      kMd5Steps[i])))),                      \
          s),                                                                                \
      b)
#define NIMBAL_MD5_FOUR(f, i, g0, g1, g2, g3, s0, s1, s2, s3) \
  NIMBAL_MD5_STEP(f, a, b, c, d, i, g0, s0);                 \
  NIMBAL_MD5_STEP(f, d, a, b, c, i + 1, g1, s1);             \
  NIMBAL_MD5_STEP(f, c, d, a, b, i + 2, g2, s2);             \
  NIMBAL_MD5_STEP(f, b, c, d, a, i + 3, g3, s3)

// AVX2: a rotation is two shifts and an or.
#define NIMBAL_MD5_FUNCTION Md5LanesAvx2
#define NIMBAL_MD5_TARGET "avx2"
#define NIMBAL_MD5_ROTL(x, s) \
  _mm256_or_si256(_mm256_slli_epi32((x), (s)), _mm256_srli_epi32((x), 32 - (s)))
#define NIMBAL_MD5_F(b, c, d) _mm256_xor_si256((d), _mm256_and_si256((b), _mm256_xor_si256((c), (d))))
#define NIMBAL_MD5_G(b, c, d) _mm256_xor_si256((c), _mm256_and_si256((d), _mm256_xor_si256((b), (c))))
#define NIMBAL_MD5_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256((b), (c)), (d))
#define NIMBAL_MD5_I(b, c, d) _mm256_xor_si256((c), _mm256_or_si256((b), _mm256_xor_si256((d), ones)))
#include "engine/transfer/md5_lanes.inc"

// AVX-512 on 256-bit vectors: one instruction rotates, one computes each
// step function (ternary logic tables of its three inputs), which shortens
// every step's chain of dependent instructions.
#define NIMBAL_MD5_FUNCTION Md5LanesAvx512
#define NIMBAL_MD5_TARGET "avx2,avx512f,avx512vl"
#define NIMBAL_MD5_ROTL(x, s) _mm256_rol_epi32((x), (s))
#define NIMBAL_MD5_F(b, c, d) _mm256_ternarylogic_epi32((b), (c), (d), 0xCA)  // b ? c : d
#define NIMBAL_MD5_G(b, c, d) _mm256_ternarylogic_epi32((d), (b), (c), 0xCA)  // d ? b : c
#define NIMBAL_MD5_H(b, c, d) _mm256_ternarylogic_epi32((b), (c), (d), 0x96)  // b ^ c ^ d
#define NIMBAL_MD5_I(b, c, d) _mm256_ternarylogic_epi32((b), (c), (d), 0x39)  // c ^ (b | ~d)
#include "engine/transfer/md5_lanes.inc"
#undef NIMBAL_MD5_FOUR
#undef NIMBAL_MD5_STEP

}  // namespace
#endif

void ComputeMd5Batch(const unsigned char* const* data, const size_t* lengths, size_t count,
                     Md5Digest* out, bool widest) {
#ifdef NIMBAL_MD5_LANES
  // The lanes cost as much with one or two buffers as with eight: below
  // three, the library's code for one stream is faster.
  if (count > 2 && HasAvx2()) {
    const bool avx512 = widest && HasAvx512();
    for (size_t i = 0; i < count; i += kMd5Lanes) {
      const size_t n = std::min(kMd5Lanes, count - i);
      if (avx512) {
        Md5LanesAvx512(data + i, lengths + i, n, out + i);
      } else {
        Md5LanesAvx2(data + i, lengths + i, n, out + i);
      }
    }
    return;
  }
#else
  (void)widest;
#endif
  for (size_t i = 0; i < count; ++i) out[i] = ComputeMd5(data[i], lengths[i]);
}

}  // namespace nimbal

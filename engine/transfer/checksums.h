// The three checksums that describe a block of file data: the weak rolling
// checksum, the byte sum beside it, and MD5.
//
// The server keeps the same values for the blocks it stores and the delta
// search compares against them, so every function here gives its result bit
// for bit as the server computes it:
//
//   * Weak checksum: s1 in the low 16 bits, s2 in the high 16 bits, every
//     byte taken as a signed value (-128..127), all sums wrapping in 32 bits.
//   * Byte sum: the bytes as unsigned values (0..255), wrapping in 32 bits.
//   * MD5: the 16-byte digest in the order the digest produces it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbal {

struct WeakChecksum {
  uint32_t weak = 0;
  uint32_t byte_sum = 0;

  friend bool operator==(const WeakChecksum&, const WeakChecksum&) = default;
};

using Md5Digest = std::array<unsigned char, 16>;

// Weak checksum and byte sum of `length` bytes.
[[nodiscard]] WeakChecksum ComputeWeakChecksum(const void* data, size_t length);

// The weak checksum of a window of `window_length` bytes moved on by one
// byte: `outgoing` leaves at the front, `incoming` enters at the back.
[[nodiscard]] inline uint32_t RollWeakChecksum(uint32_t weak, unsigned char outgoing,
                                               unsigned char incoming, uint32_t window_length) {
  const auto o = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(outgoing)));
  const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(incoming)));
  const uint32_t s1 = (weak - o + c) & 0xFFFFu;
  const uint32_t s2 = ((weak >> 16) - window_length * o + s1) & 0xFFFFu;
  return (s2 << 16) | s1;
}

// The byte sum rolled the same way, bytes taken as unsigned values.
[[nodiscard]] inline uint32_t RollByteSum(uint32_t byte_sum, unsigned char outgoing,
                                          unsigned char incoming) {
  return byte_sum - outgoing + incoming;
}

// MD5 of `length` bytes.
[[nodiscard]] Md5Digest ComputeMd5(const void* data, size_t length);

// MD5 of each of `count` buffers: out[i] = ComputeMd5(data[i], lengths[i]).
// On processors with 256-bit integer vectors, eight buffers are digested
// side by side in the lanes of the vectors, several times faster than one
// after another; with AVX-512 its rotations and bit-table instructions are
// used, unless `widest` is false (so that tests cover both forms).
void ComputeMd5Batch(const unsigned char* const* data, const size_t* lengths, size_t count,
                     Md5Digest* out, bool widest = true);

// The weak checksum and byte sum of a sliding window, as the delta search
// moves it over a file one byte at a time. A plain value; copy it freely.
//
//   RollingChecksum sum;
//   sum.Update(window, n);                 // the first window
//   sum.Rotate(window[0], window[n]);      // one byte further
//   sum.Digest() == ComputeWeakChecksum(window + 1, n).weak
struct RollingChecksum {
  uint32_t count = 0;  // bytes in the window
  uint32_t s1 = 0;     // kept to 16 bits only by Digest()
  uint32_t s2 = 0;
  uint32_t byte_sum = 0;

  // Adds `length` bytes at the back of the window.
  void Update(const void* data, size_t length);

  // Adds one byte at the back of the window.
  void RollIn(unsigned char incoming) {
    const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(incoming)));
    s1 += c;
    s2 += s1;
    byte_sum += incoming;
    ++count;
  }

  // Removes one byte from the front of the window.
  void RollOut(unsigned char outgoing) {
    const auto o = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(outgoing)));
    s1 -= o;
    s2 -= count * o;
    byte_sum -= outgoing;
    --count;
  }

  // Moves the window on by one byte, keeping its length.
  void Rotate(unsigned char outgoing, unsigned char incoming) {
    const auto o = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(outgoing)));
    const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(incoming)));
    s1 += c - o;
    s2 += s1 - count * o;
    byte_sum += static_cast<uint32_t>(incoming) - outgoing;
  }

  // The weak checksum of the window.
  [[nodiscard]] uint32_t Digest() const { return (s1 & 0xFFFFu) | (s2 << 16); }

  [[nodiscard]] WeakChecksum Value() const { return {Digest(), byte_sum}; }
};

}  // namespace nimbal

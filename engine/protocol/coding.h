// Little-endian fixed-width integers, the only integer form on the wire.
//
// Written with shifts so the result never depends on the host's byte order or
// on struct packing. Shared by the engine and the reference server.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace nimbal::coding {

inline void EncodeFixed32(char* dst, uint32_t value) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

inline void EncodeFixed64(char* dst, uint64_t value) {
  EncodeFixed32(dst, static_cast<uint32_t>(value));
  EncodeFixed32(dst + 4, static_cast<uint32_t>(value >> 32));
}

inline void EncodeFixed16(char* dst, uint16_t value) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

[[nodiscard]] inline uint32_t DecodeFixed32(const char* src) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

[[nodiscard]] inline uint64_t DecodeFixed64(const char* src) {
  return static_cast<uint64_t>(DecodeFixed32(src)) |
         (static_cast<uint64_t>(DecodeFixed32(src + 4)) << 32);
}

[[nodiscard]] inline uint16_t DecodeFixed16(const char* src) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

[[nodiscard]] inline int32_t DecodeInt32(const char* src) {
  return static_cast<int32_t>(DecodeFixed32(src));
}

[[nodiscard]] inline int64_t DecodeInt64(const char* src) {
  return static_cast<int64_t>(DecodeFixed64(src));
}

inline void PutFixed32(std::string* dst, uint32_t value) {
  char buf[4];
  EncodeFixed32(buf, value);
  dst->append(buf, 4);
}

inline void PutFixed64(std::string* dst, uint64_t value) {
  char buf[8];
  EncodeFixed64(buf, value);
  dst->append(buf, 8);
}

inline void PutInt32(std::string* dst, int32_t value) {
  PutFixed32(dst, static_cast<uint32_t>(value));
}

inline void PutInt64(std::string* dst, int64_t value) {
  PutFixed64(dst, static_cast<uint64_t>(value));
}

// Copies text into a fixed-size NUL-padded field of `width` bytes, cutting it
// at width - 1 bytes so the field always ends in a NUL.
inline void EncodeTextField(char* dst, size_t width, const std::string& text) {
  std::memset(dst, 0, width);
  if (width == 0) return;
  size_t n = text.size() < width - 1 ? text.size() : width - 1;
  std::memcpy(dst, text.data(), n);
}

// Reads a NUL-terminated text from a fixed field of `width` bytes; a field
// without a NUL yields all width bytes.
[[nodiscard]] inline std::string DecodeTextField(const char* src, size_t width) {
  size_t n = 0;
  while (n < width && src[n] != '\0') ++n;
  return std::string(src, n);
}

}  // namespace nimbal::coding

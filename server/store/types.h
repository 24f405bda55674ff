// The records the server's storage hands to the session, whatever keeps
// them. Block data is kept exactly as the client sent it (compressed and
// encrypted by the client; the server never looks inside) and is addressed
// by a hash of its bytes, so a block stored by any account is stored once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "server/wire.h"

namespace nimbal::server {

// A blob's key: a 128-bit hash of its bytes. The hash is fast, not
// cryptographic, so a blob found under a key is shared only once its stored
// bytes proved equal to the new ones; when they differ, the key of the next
// probe is tried, and past the last probe the blob gets a random key that no
// content maps to (it is stored, just not shared).
using BlobHash = std::array<unsigned char, 16>;
inline constexpr int kBlobKeyProbes = 8;
[[nodiscard]] BlobHash BlobKey(std::string_view data, int probe);
[[nodiscard]] std::optional<BlobHash> RandomBlobKey();
// Hashes a key for hash tables: its bytes are a hash already.
struct BlobHashOf {
  size_t operator()(const BlobHash& h) const {
    size_t v;
    static_assert(sizeof(v) <= sizeof(BlobHash));
    std::memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};
// Whether `key` is the key of one of the probes for these bytes.
[[nodiscard]] bool IsProbeKey(std::string_view key, std::string_view data);
// A key (or any bytes) in lowercase hexadecimal, for reports.
[[nodiscard]] std::string KeyText(std::string_view key);

// Where a blob's bytes lie: a pack of the store, and a range of it.
struct BlobLocation {
  int64_t pack = 0;
  int64_t offset = 0;
  int32_t length = 0;
};

struct AccountRecord {
  int64_t id = 0;
  std::string name;
  int64_t quota = 0;
  int32_t state = 0;  // 0 = active, else the log-in status to answer
  std::optional<std::string> key_check;
  std::string machine;
  int64_t backup_set = 0;
};

struct VersionRecord {
  int64_t id = 0;
  int32_t version = 0;
  int64_t size = 0;
  std::string creation_time;
  std::string modification_time;
  bool no_compression = false;
  int64_t content = 0;
  int64_t backup_set = 0;
};

struct StoredBlock {
  int64_t content = 0;
  int32_t seq = 0;
  BlockRecord record;
  BlobHash blob{};
};

// A file in transfer: its header and the blocks flushed so far.
struct UploadRecord {
  int64_t id = 0;
  int64_t content = 0;
  std::string path;
  FileHeaderRecord header;
  int64_t backup_set = 0;
  bool resumable = false;
  bool version_no_compression = false;
  int32_t blocks = 0;        // blocks flushed
  int64_t held_length = 0;   // sum of their sent lengths
  int64_t next_offset = 0;   // file offset after the last flushed block
};

struct ListingEntry {
  std::string path;
  int32_t version = 0;
  int64_t size = 0;
  std::string modification_time;
};

// Password hashing (PBKDF2-HMAC-SHA256 with a random 16-byte salt).
inline constexpr int kDefaultPasswordIterations = 600000;
[[nodiscard]] std::string HashPassword(const std::string& password, const std::string& salt,
                                       int iterations);
// `n` random bytes, or "" when the generator fails.
[[nodiscard]] std::string RandomBytes(size_t n);

}  // namespace nimbal::server

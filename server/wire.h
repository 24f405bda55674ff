// The server's view of the values on a client connection.
//
// The client drives the conversation: it sends a command code and the values
// the command needs, the server answers with values in a fixed order. There
// are no message lengths on the wire, so the server must know from the state
// of the exchange what comes next. Every record here is encoded field by
// field with the little-endian helpers; nothing is copied from struct memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbal::server {

// Command codes sent by the client.
inline constexpr int32_t kCommandFileHeader = 400;
inline constexpr int32_t kCommandEndSession = 444;
inline constexpr int32_t kCommandFullData = 500;
inline constexpr int32_t kCommandRestartFile = 570;
inline constexpr int32_t kCommandBackupSetNumber = 571;
inline constexpr int32_t kCommandFilePathsBackup = 600;
inline constexpr int32_t kCommandRestoreFile = 601;
inline constexpr int32_t kCommandGetBackupSetRaw = 604;
inline constexpr int32_t kCommandGetBackupSetList = 605;
inline constexpr int32_t kCommandGetVersions = 606;
inline constexpr int32_t kCommandReregisterMachine = 607;
inline constexpr int32_t kCommandDeleteFile = 608;
inline constexpr int32_t kCommandGetUsedSpace = 609;
inline constexpr int32_t kCommandGetTotalSpace = 610;
inline constexpr int32_t kCommandGetPortIp = 612;
inline constexpr int32_t kCommandAuthenticate = 614;
inline constexpr int32_t kCommandCentralizedLogInfo = 616;
inline constexpr int32_t kCommandGetRemoteContent = 800;

inline constexpr int32_t kProtocolVersion = 1;

// Values the server answers with.
inline constexpr int32_t kStatusSuccess = 402;
inline constexpr int32_t kStatusDeleted = 403;
inline constexpr int32_t kStatusReregistered = 404;
inline constexpr int32_t kStatusDatabaseError = -1;
inline constexpr int32_t kStatusNoServerForUser = -40;
inline constexpr int32_t kStatusUserNameWrong = -401;
inline constexpr int32_t kStatusPasswordWrong = -403;
// The client's key does not open the account's key check data.
inline constexpr int32_t kStatusKeyMismatch = -404;
inline constexpr int32_t kStatusOtherMachine = -505;
inline constexpr int32_t kStatusNotActivated = -506;
inline constexpr int32_t kStatusCanceled = -507;
inline constexpr int32_t kStatusUserVariableError = -508;
inline constexpr int32_t kStatusAccountMaintenance = -509;
inline constexpr int32_t kStatusReregisterFailed = -510;
inline constexpr int32_t kStatusServerMaintenance = -511;
// Answer to 608 when the files were not deleted (any value but 403 is a refusal).
inline constexpr int32_t kStatusDeleteRefused = -1;

// Values inside the transfer streams.
inline constexpr int32_t kEndMarker = 0;
inline constexpr int32_t kClientReadError = -3;
inline constexpr int64_t kFileSizeNotOpened = -2;
inline constexpr int64_t kHeldLengthNotOpened = -2;
inline constexpr int32_t kRestoreNothingFollows = -1;
inline constexpr int32_t kRestoreCompressed = 0;
inline constexpr int32_t kRestoreUncompressed = 1;

inline constexpr int32_t kBlockSize = 30720;
// The largest block the client can send: a compressed block of kBlockSize
// bytes (its buffer is n + n/1000 + 50) plus the cipher's framing, with room.
inline constexpr int32_t kMaxSentLength = 64 * 1024;

// Limits on lengths the client announces, checked before anything is
// allocated for them.
inline constexpr int32_t kMaxUserName = 49;
inline constexpr int32_t kMaxPassword = 51;
inline constexpr int32_t kMaxMachineNumber = 20;
inline constexpr int32_t kMaxKeyCheck = 99;
inline constexpr int32_t kMaxPathBytes = 4096;
// A packed list (paths of a backup, a restore, a deletion, a restore
// report): the client sends a backup's whole list at once, up to the
// 2 GiB its lengths can say (tens of millions of paths). What lists may
// hold in the server's memory at once is bounded by `list_memory_bytes`
// instead (see Server::HoldListMemory).
inline constexpr int32_t kMaxListCount = 256 * 1024 * 1024;
inline constexpr int32_t kMaxListPlainBytes = INT32_MAX;
// About what the server holds per entry of a list besides its bytes: the
// entry's place in the list and its status, or a string of its own.
inline constexpr int64_t kListEntryOverhead = 48;
inline constexpr int32_t kDateTextSize = 20;

// FileHeaderRecord, 56 bytes:
//   0  20  creation time text "MM-DD-YYYY HH:MM:SS" + NUL
//  20  20  modification time text
//  40   8  file size (int64); -2 = the client could not open the file
//  48   1  no-compression flag
//  49   7  padding
struct FileHeaderRecord {
  static constexpr size_t kEncodedSize = 56;
  std::string creation_time;
  std::string modification_time;
  int64_t file_size = 0;
  bool no_compression = false;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static FileHeaderRecord DecodeFrom(const char* src);
};

// The 40-byte description of a block's content, shared by BlockRecord
// (offset 0) and the literal DeltaRecord (offset 16):
//   0 4 raw length   4 4 sent length   8 4 weak checksum   12 4 reserved
//  16 16 md5        32 4 byte sum     36 4 weak checksum of the sent bytes
struct BlockDescription {
  static constexpr size_t kEncodedSize = 40;
  int32_t raw_length = 0;
  int32_t sent_length = 0;
  uint32_t weak_checksum = 0;
  std::array<unsigned char, 16> md5{};
  uint32_t byte_sum = 0;
  uint32_t sent_weak_checksum = 0;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static BlockDescription DecodeFrom(const char* src);
  bool operator==(const BlockDescription&) const = default;
};

// BlockRecord, 48 bytes: the description, then the block's file offset (int64).
struct BlockRecord {
  static constexpr size_t kEncodedSize = 48;
  BlockDescription description;
  int64_t file_offset = 0;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static BlockRecord DecodeFrom(const char* src);
  [[nodiscard]] static bool IsAllZero(const char* src);
  bool operator==(const BlockRecord&) const = default;
};

// ChecksumRecord, 40 bytes, what the server holds of one block:
//   0 4 block id (never 0)   4 4 raw length   8 4 sent length (server's)
//  12 4 weak checksum        16 16 md5        32 4 byte sum
//  36 4 weak checksum of the stored bytes (server's)
struct ChecksumRecord {
  static constexpr size_t kEncodedSize = 40;
  int32_t block_id = 0;
  BlockDescription description;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static ChecksumRecord DecodeFrom(const char* src);
};

// The single record that tells the client to send every block as literal data.
void EncodeNeedFullBackupMarker(std::string* dst);

// DeltaRecord, 56 bytes:
//   0 4 block id (-1 = literal)   4 4 reserved   8 8 file offset
//  16 40 block description (a match carries a raw length only for a short
//        region, everything else 0)
// An all-zero record ends the file.
struct DeltaRecord {
  static constexpr size_t kEncodedSize = 56;
  static constexpr int32_t kLiteral = -1;
  int32_t block_id = 0;
  int64_t file_offset = 0;
  BlockDescription description;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static DeltaRecord DecodeFrom(const char* src);
  [[nodiscard]] static bool IsAllZero(const char* src);
};

// BackedUpStatusRecord, 64 bytes, one per file of the send list:
//   0 1 1 = an earlier version is held (the client sends a delta)
//   1 55 server data (zero)
//  56 1 the held copy's no-compression flag
//  57 7 server data (zero)
struct BackedUpStatusRecord {
  static constexpr size_t kEncodedSize = 64;
  bool earlier_version = false;
  bool no_compression = false;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static BackedUpStatusRecord DecodeFrom(const char* src);
};

// RestoreBlockHeader, 8 bytes: plain length, then data length (both int32).
// Both 0 end the file.
struct RestoreBlockHeader {
  static constexpr size_t kEncodedSize = 8;
  int32_t plain_length = 0;
  int32_t data_length = 0;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static RestoreBlockHeader DecodeFrom(const char* src);
};

// CentralizedLogHeader, 56 bytes: a 40-byte time text, then four int32.
struct CentralizedLogHeader {
  static constexpr size_t kEncodedSize = 56;
  std::string time_text;
  std::array<int32_t, 4> numbers{};

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static CentralizedLogHeader DecodeFrom(const char* src);
};

// Splits a buffer of NUL-terminated texts into at most `count` texts.
[[nodiscard]] std::vector<std::string> SplitNulList(std::string_view plain, size_t count);

// The same texts kept in the one buffer they came in, with where each
// starts: a list of a million short paths costs its bytes and 8 bytes per
// text, not a string object per text.
class NulList {
 public:
  NulList() = default;
  NulList(std::string plain, size_t count);
  [[nodiscard]] size_t size() const { return spans_.size(); }
  [[nodiscard]] std::string operator[](size_t i) const {
    return plain_.substr(spans_[i].first, spans_[i].second);
  }

 private:
  std::string plain_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // start, length
};

// Inflates a packed list's compressed bytes as they arrive, so that what it
// holds grows with what the client sent and what that inflates to, never
// with what the client announced; more than `plain_length` bytes out is a
// failure.
class ListInflater {
 public:
  explicit ListInflater(size_t plain_length);
  ~ListInflater();
  ListInflater(const ListInflater&) = delete;
  ListInflater& operator=(const ListInflater&) = delete;

  // Feeds the next compressed bytes; false when they are not a zlib
  // stream or would inflate beyond the announced length.
  [[nodiscard]] bool Feed(std::string_view compressed);
  // True when the stream ended with exactly the announced length.
  [[nodiscard]] bool Finish(std::string* plain);
  // The bytes its output holds now.
  [[nodiscard]] size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// zlib helpers for packed lists. Uncompress fails unless exactly
// `plain_length` bytes come out.
[[nodiscard]] bool UncompressList(std::string_view compressed, size_t plain_length,
                                  std::string* plain);
[[nodiscard]] std::string CompressList(std::string_view plain);

}  // namespace nimbal::server

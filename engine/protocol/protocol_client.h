// CProtocolClient: the engine's side of the server protocol for one command
// run. Owns the secure channel and moves the value shapes of framing.h over
// it, with the repetition rule below.
//
// Repetition: a value is written (or read) whole; an attempt that does not
// move all of it is made again, whole, at once. An operation counts its
// failed attempts across all the values it moves; at the 21st failure it
// ends with -1. Values already moved are not taken back, so after a failure
// the caller treats the connection as broken. Operations that must share one
// budget across several calls (a whole exchange) take a RetryBudget.
//
// Every -1 has recorded the socket error in transport::LastStreamError().
// A length announced by the server beyond the bounds of framing.h, or
// inconsistent with the other lengths of its exchange, is a failed read
// recorded as {30, 10040} (message too long), never allocated.
//
// Used by the command's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/protocol/framing.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/transport/connection.h"
#include "engine/transport/secure_channel.h"

namespace nimbal::protocol {

// Failed attempts an operation may make before it gives up.
class RetryBudget {
 public:
  static constexpr int kMaxFailures = 21;
  explicit RetryBudget(int max_failures = kMaxFailures) : max_failures_(max_failures) {}
  // For values moved once, without repetition.
  [[nodiscard]] static RetryBudget Once() { return RetryBudget(1); }

  // Counts a failed attempt; false when this was the last one allowed.
  [[nodiscard]] bool CountFailure() { return ++failures_ < max_failures_; }
  [[nodiscard]] int failures() const { return failures_; }

 private:
  int max_failures_;
  int failures_ = 0;
};

class CProtocolClient {
 public:
  // A client with its own secure channel.
  CProtocolClient();
  // A client over a connection owned by the caller (a test's scripted
  // transport), connected from the start: Connect() answers 0 and leaves
  // the connection as it is.
  explicit CProtocolClient(transport::Connection* stream);
  ~CProtocolClient();
  CProtocolClient(const CProtocolClient&) = delete;
  CProtocolClient& operator=(const CProtocolClient&) = delete;

  // Where rootcert.pem is read from (default: the program folder).
  void SetCertificateFolder(const std::string& folder);

  // Creates the TLS context and connects. Answers 0; kConnectNotPossible
  // (1) when the context cannot be made or its root certificate cannot be
  // loaded (no connection is attempted) and for the channel's 10054 and
  // 10057; the channel's other codes (-416, -12009, -12010, 12006, 12007)
  // unchanged.
  [[nodiscard]] int32_t Connect(const transport::ConnectionSettings& settings);
  // Closes the connection. Always 0.
  int32_t Disconnect();

  // Recorded only: nothing waits on it. Answers 1.
  int32_t SetClientTimeout(int32_t seconds);
  [[nodiscard]] int32_t ClientTimeout() const { return client_timeout_; }

  // Integers, repeated. OK/-1.
  [[nodiscard]] int32_t SendInteger(int32_t value);
  [[nodiscard]] int32_t SendInteger(int32_t value, RetryBudget& budget);
  [[nodiscard]] int32_t SendCommand(int32_t code);
  [[nodiscard]] int32_t SendCommand(int32_t code, RetryBudget& budget);
  // 0 with *value set; ERROR_DB_SERVER when the server sent -1; -1 when the
  // reads failed.
  [[nodiscard]] int32_t ReceiveInteger(int32_t* value);
  [[nodiscard]] int32_t ReceiveInteger(int32_t* value, RetryBudget& budget);
  // A long integer, read once. OK/-1.
  [[nodiscard]] int32_t ReceiveInt64(int64_t* value);

  // Raw bytes, once: the result of WriteExact / ReadExact (n on success).
  [[nodiscard]] int32_t SendBuffer(const char* bytes, int32_t n);
  [[nodiscard]] int32_t ReceiveBuffer(char* bytes, int32_t n);

  // Counted bytes: the length and the bytes, each with its own budget. OK/-1.
  [[nodiscard]] int32_t SendLengthAndBuffer(const char* bytes, int32_t n);
  // The same with one budget for both parts (the key-choice message).
  [[nodiscard]] int32_t SendLengthAndBuffer(const char* bytes, int32_t n, RetryBudget& budget);
  // Counted text: L = size + 1, the text and its zero byte, as
  // SendLengthAndBuffer. OK/-1.
  [[nodiscard]] int32_t SendCountedText(const std::string& text);

  // A fixed record (48 or 56 bytes), repeated. OK/-1.
  [[nodiscard]] int32_t SendRecord(const char* record, int32_t size);
  [[nodiscard]] int32_t SendRecord(const char* record, int32_t size, RetryBudget& budget);
  // count records of 64 bytes, repeated: the count the engine sent in its
  // request, whatever its size. OK/-1.
  [[nodiscard]] int32_t ReceiveRecords64(char* records, int32_t count);
  [[nodiscard]] int32_t ReceiveRecords64(char* records, int32_t count, RetryBudget& budget);

  // Packed list, order A (count; if count > 0: Z, U, bytes), with the backup
  // trace lines. OK/-1.
  [[nodiscard]] int32_t SendTotalFilePaths(const char* compressed, int32_t plain_length,
                                           int32_t compressed_length, int32_t count);
  // Packed list, order B (count, U, Z, bytes). OK/-1.
  [[nodiscard]] int32_t SendPackedList(const char* compressed, int32_t compressed_length,
                                       int32_t plain_length, int32_t count);
  [[nodiscard]] int32_t SendPackedList(const char* compressed, int32_t compressed_length,
                                       int32_t plain_length, int32_t count, RetryBudget& budget);
  // Order B, but only the count when count <= 0. OK/-1.
  [[nodiscard]] int32_t SendCentralizedLogList(const char* compressed, int32_t compressed_length,
                                               int32_t plain_length, int32_t count);

  // Bounded reads of what the server announces. OK/-1.
  //
  // An integer length; above max_length it is a failed read. Negative values
  // are handed back for the caller to judge.
  [[nodiscard]] int32_t ReceiveLength(int32_t* length, int32_t max_length, RetryBudget& budget);
  // n bytes into *bytes, repeated; a negative n is a failed read. The
  // buffer grows as the bytes arrive: the caller bounds n by what the
  // exchange allows, and a peer that announced more than it sends costs
  // only what it sent.
  [[nodiscard]] int32_t ReceiveBytes(std::string* bytes, int32_t n, RetryBudget& budget);
  // Counted bytes / counted text (up to its first zero byte).
  [[nodiscard]] int32_t ReceiveCountedBytes(std::string* bytes, int32_t max_length,
                                            RetryBudget& budget);
  [[nodiscard]] int32_t ReceiveCountedText(std::string* text);

  // ---- Exchanges of the command catalogue (catalogue.cpp) ----

  // 444, repeated. OK/-1.
  [[nodiscard]] int32_t SendEndOfSession();
  // 601 and the restore list (packed list, order B), one failure budget for
  // the whole request. OK/-1.
  [[nodiscard]] int32_t SendRestoreRequest(const char* compressed, int32_t compressed_length,
                                           int32_t plain_length, int32_t count);
  // 800: the account's whole content as a packed list. With count 0 writes
  // Remote.txt ("0") into the account folder (ending in "\"); otherwise tells
  // the user interface through DLLOutputInfo.txt that the list is coming.
  // 0; -1.
  [[nodiscard]] int32_t GetRemoteContent(const std::string& account_folder,
                                         std::string* compressed, int32_t* count,
                                         int32_t* plain_length, int32_t* compressed_length);
  // 604 (list mode 1) or 605 (other modes; mode 2 sends `second` then
  // `first`): the status, in mode 2 the file count, then L bytes. 0; -3 when
  // the status is 0 or 1 (nothing to list); -1.
  [[nodiscard]] int32_t GetBackupSetList(const std::string& folder, std::string* bytes,
                                         int32_t* file_count, int32_t* status, int32_t* length,
                                         int32_t list_mode, int32_t first, int32_t second);
  // 606 with a path; the versions text. 0 (also at once for an empty path);
  // -3 when the server has none (L2 of 0 or 1); -1.
  [[nodiscard]] int32_t GetFileVersions(std::string* bytes, int32_t* length, const char* path,
                                        int32_t path_length);
  // 610 then 609, then 444. 0; -1 (without 444).
  [[nodiscard]] int32_t GetAccountSpace(int64_t* used, int64_t* quota);

  // The owned channel (nullptr for a client over a caller's connection).
  [[nodiscard]] transport::CSecureChannel* channel() { return channel_.get(); }

 private:
  [[nodiscard]] bool WriteRepeated(const char* data, int32_t n, RetryBudget& budget);
  [[nodiscard]] bool ReadRepeated(char* data, int32_t n, RetryBudget& budget);
  [[nodiscard]] bool WriteInteger(int32_t value, RetryBudget& budget);

  std::unique_ptr<transport::CSecureChannel> channel_;
  transport::Connection* stream_;
  int32_t client_timeout_ = 0;
};

}  // namespace nimbal::protocol

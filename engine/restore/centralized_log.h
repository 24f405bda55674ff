// The report of a restore's outcomes to the server's central log (616).
//
// The restore adds one entry per restored file while it runs and sends the
// whole list once, after its file loop, behind a 56-byte header that names
// when the loop started:
//
//   offset  width  field
//   0       40     time text MM-DD-YYYY HH:MM:SS, zero-terminated and padded
//   40      4      int32 0
//   44      4      int32 0
//   48      4      int32 3
//   52      4      int32 0
//
// Each entry travels as one text, followed by a NUL:
//   time "|" code "|" path "|" status "|" size "|" message "|"
// and the texts go as one compressed list (count, plain length, compressed
// length, bytes; only the count when there are none).
//
// Used by the command's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/protocol_client.h"

namespace nimbal {

struct CentralizedLogHeader {
  static constexpr size_t kEncodedSize = 56;
  static constexpr size_t kTimeTextSize = 40;

  std::string time_text;
  std::array<int32_t, 4> numbers{0, 0, 3, 0};

  void EncodeTo(std::string* dst) const;
};

class CentralizedLog {
 public:
  // Texts longer than these are cut.
  static constexpr size_t kMaxTimeText = 43;
  static constexpr size_t kMaxPath = 267;
  static constexpr size_t kMaxMessage = 203;

  // Fills the header with the current local time.
  void StartHeader();
  void SetHeaderTime(const std::string& time_text) { header_.time_text = time_text; }

  // Appends one entry stamped with the current local time. The four small
  // numbers are written as decimal digits one after the other and read back
  // as one number (2, 0, 0, 0 -> 2000).
  void AddCentralizedLogEntry(int32_t n1, int32_t n2, int32_t n3, int32_t n4,
                              const std::string& path, double size, int32_t status,
                              const std::string& message);
  // The same with the time given.
  void AddEntryAt(const std::string& time_text, int32_t code, const std::string& path,
                  double size, int32_t status, const std::string& message);

  // The entries as sent: each text followed by a NUL.
  [[nodiscard]] std::string PlainList() const;
  [[nodiscard]] size_t size() const { return lines_.size(); }
  [[nodiscard]] const CentralizedLogHeader& header() const { return header_; }

  // Sends 616, the integer 0, the header and the list. 1 on success, -1 on
  // failure (the entries are kept for another attempt).
  [[nodiscard]] int32_t SendCentralizedLogInfo(protocol::CProtocolClient& client) const;

 private:
  CentralizedLogHeader header_;
  std::vector<std::string> lines_;
};

}  // namespace nimbal

/*
 * Collects a restore's outcomes as delimited text lines and sends them to the server in one
 * exchange. Lines gather in memory in the order added; sending packs them, then writes the
 * command, an integer, the fixed-size header and the list, stopping at the first step that fails.
 * The header time must be set before sending, because sending does not fill it in.
 */
#include "engine/restore/centralized_log.h"

#include <cstdio>

#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/protocol/framing.h"

namespace nimbal {

void CentralizedLogHeader::EncodeTo(std::string* dst) const {
  // Cutting to 39 characters leaves at least one zero byte, so an overlong time still ends inside
  // its 40-byte field.
  std::string field = time_text.substr(0, kTimeTextSize - 1);
  field.resize(kTimeTextSize, '\0');
  dst->append(field);
  for (int32_t n : numbers) coding::PutFixed32(dst, static_cast<uint32_t>(n));
}

void CentralizedLog::StartHeader() { header_.time_text = FormatNowText(); }

void CentralizedLog::AddCentralizedLogEntry(int32_t n1, int32_t n2, int32_t n3, int32_t n4,
                                            const std::string& path, double size,
                                            int32_t status, const std::string& message) {
  // Leading zeros vanish in the conversion: 0, 0, 3, 0 joins to "0030" and is stored as 30.
  std::string digits = std::to_string(n1) + std::to_string(n2) + std::to_string(n3) +
                       std::to_string(n4);
  AddEntryAt(FormatNowText(), static_cast<int32_t>(std::atoi(digits.c_str())), path, size, status,
             message);
}

void CentralizedLog::AddEntryAt(const std::string& time_text, int32_t code,
                                const std::string& path, double size, int32_t status,
                                const std::string& message) {
  char size_text[64];
  // Six decimals are written, so a size of 1536 travels as 1536.000000.
  std::snprintf(size_text, sizeof size_text, "%f", size);
  lines_.push_back(time_text.substr(0, kMaxTimeText) + "|" + std::to_string(code) + "|" +
                   path.substr(0, kMaxPath) + "|" + std::to_string(status) + "|" + size_text +
                   "|" + message.substr(0, kMaxMessage) + "|");
}

std::string CentralizedLog::PlainList() const {
  std::string plain;
  for (const std::string& line : lines_) {
    plain += line;
    plain.push_back('\0');
  }
  return plain;
}

int32_t CentralizedLog::SendCentralizedLogInfo(protocol::CProtocolClient& client) const {
  Trace("Sending SendCentralizedLogInfo to Server");
  protocol::PackedList list;
  // Packing comes before the first send, so a list that cannot be packed fails with no command
  // started.
  if (!protocol::PackedList::Pack(static_cast<int32_t>(lines_.size()), PlainList(), &list)) {
    Trace("(Backup) SendTotalFilePaths = %d", -1);
    return -1;
  }
  int32_t r = client.SendCommand(protocol::COMMAND_CENTRALIZED_LOG_INFO);
  if (r == protocol::kOk) r = client.SendInteger(0);
  if (r != protocol::kOk) {
    Trace("(Backup) COMMAND_FILEPATHS_BACKUP = %d", r);
    return -1;
  }
  std::string record;
  header_.EncodeTo(&record);
  r = client.SendRecord(record.data(), static_cast<int32_t>(record.size()));
  if (r == protocol::kOk) {
    r = client.SendCentralizedLogList(list.compressed.data(),
                                      static_cast<int32_t>(list.compressed.size()),
                                      list.plain_length, list.count);
  }
  if (r != protocol::kOk) {
    Trace("(Backup) SendTotalFilePaths = %d", r);
    return -1;
  }
  // Success is 1, not kOk; the restore driver retries on any other value. The entries stay, so
  // another call sends them again.
  return 1;
}

}  // namespace nimbal

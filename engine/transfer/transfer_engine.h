// CTransferEngine: the engine object that sends files to the server.
//
// One per command run, created by the command handler with the run's client
// object and block cipher, both borrowed. Besides sending files it carries
// the exchanges that need the cipher or that belong to a backup's lists: the
// key-choice message of the log-in, the unchanged-file list (600), the
// backed-up status query, the file path records and the deletion request.
//
// Used by the command's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/protocol_client.h"
#include "engine/transfer/block_cipher.h"

namespace nimbal {

// The size of one backed-up status record the server answers per file.
inline constexpr size_t kBackedUpStatusRecordSize = 64;
// The date text sent after the unchanged-file list: MM-DD-YYYY HH:MM:SS and
// its zero byte.
inline constexpr size_t kBackupDateTextSize = 20;

class CTransferEngine {
 public:
  CTransferEngine(protocol::CProtocolClient* client, CBlockCipher* cipher)
      : client_(client), cipher_(cipher) {}
  CTransferEngine(const CTransferEngine&) = delete;
  CTransferEngine& operator=(const CTransferEngine&) = delete;

  // Replaces the client object after a reconnection.
  void SetChannel(protocol::CProtocolClient* client) { client_ = client; }
  [[nodiscard]] protocol::CProtocolClient* client() { return client_; }
  [[nodiscard]] CBlockCipher* cipher() { return cipher_; }

  // The key-choice message of the log-in: "NOENC", "DEFAULT" for "DEF", or
  // the user name encrypted with the private key. OK/-1.
  [[nodiscard]] int32_t SendEncryptedPassphrase(const std::string& key_choice,
                                                const std::string& user_name);

  // 600 with the unchanged-file list (packed list, order A), the backup set
  // number in reply, then the date text. 0; -1; -415 (ERROR_DB_SERVER).
  [[nodiscard]] int32_t SendFullFileList(const char* compressed, int32_t compressed_length,
                                         int32_t plain_length, int32_t count,
                                         int32_t* backup_set_number);
  // The same, with the date text given (tests fix the clock this way).
  [[nodiscard]] int32_t SendFullFileList(const char* compressed, int32_t compressed_length,
                                         int32_t plain_length, int32_t count,
                                         int32_t* backup_set_number,
                                         const std::string& date_text);

  // The list of files to send (packed list, order B) and one 64-byte status
  // record per file in reply. OK/-1.
  [[nodiscard]] int32_t SendBackedUpStatus(const char* compressed, int32_t compressed_length,
                                           int32_t plain_length, int32_t count,
                                           std::string* records);

  // The list of entries (packed list, order B, count = entries) and one
  // 64-byte record per entry in reply. OK/-1.
  [[nodiscard]] int32_t ExchangeFilePathRecords(const char* compressed,
                                                int32_t compressed_length, int32_t plain_length,
                                                const std::vector<std::string>& entries,
                                                std::string* records);

  // 608 with the list of paths (packed list, order A); 0 when the server
  // answered 403 (and 444 was sent), else -1.
  [[nodiscard]] int32_t DeleteRemoteFiles(const char* compressed, int32_t compressed_length,
                                          int32_t plain_length, int32_t count);

 private:
  protocol::CProtocolClient* client_;
  CBlockCipher* cipher_;
};

// The date text of a backup: the local time as MM-DD-YYYY HH:MM:SS.
[[nodiscard]] std::string BackupDateText();

}  // namespace nimbal

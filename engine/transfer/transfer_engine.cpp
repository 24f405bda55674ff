/*
 * Carries the engine's key and list exchanges with the server and manages its helper threads for
 * preparing blocks and reading files ahead. A list exchange sends its request and the packed list,
 * then reads the server's reply; it returns when sending the list or reading the reply fails, so
 * later steps don't run on a conversation that is out of step. The exchanges share the engine's
 * one client object, so their order on the connection is the order of the calls. The list
 * exchanges don't touch the cipher and also work when it is null.
 */
#include "engine/transfer/transfer_engine.h"

#include <algorithm>
#include <string_view>

#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/transfer/block_pipeline.h"
#include "engine/transfer/files_ahead.h"

namespace nimbal {
namespace {

// Both messages are sent with sizeof, so their zero byte goes out too: 6 bytes here and 8 for the
// next one.
constexpr char kNoEncryptionMessage[] = "NOENC";
constexpr char kDefaultKeyMessage[] = "DEFAULT";

}  // namespace

std::string BackupDateText() { return FormatNowText(); }

CTransferEngine::CTransferEngine(protocol::CProtocolClient* client, CBlockCipher* cipher)
    : client_(client), cipher_(cipher) {}

CTransferEngine::~CTransferEngine() = default;

// A negative count is kept as 0.
void CTransferEngine::SetPrepareThreads(int threads) {
  prepare_threads_ = threads < 0 ? 0 : threads;
  // Threads of another count are started at the next transfer that needs
  // them.
  if (workers_ && workers_->size() != prepare_threads_) workers_.reset();
}

// Returns a pool of at least the size asked for, possibly larger. With 4 configured threads, a
// transfer asking for 2 gets a pool of 4, which a later one asking for 4 reuses. The engine owns
// the pool: a larger request or SetPrepareThreads can replace it, so the pointer must not be kept
// across those calls.
PrepareWorkers* CTransferEngine::Workers(int workers) {
  if (workers <= 0) return nullptr;
  if (!workers_ || workers_->size() < workers) {
    workers_ = std::make_unique<PrepareWorkers>(std::max(workers, prepare_threads_));
  }
  return workers_.get();
}

void CTransferEngine::ExpectFullFile(const std::string& path) {
  // After a call out of order, further names are ignored until ForgetExpectedFiles clears the
  // flag.
  if (ahead_stopped_ || cipher_ == nullptr) return;
  if (!ahead_) ahead_ = std::make_unique<FilesAhead>(*cipher_);
  ahead_->Expect(path);
}

void CTransferEngine::ForgetExpectedFiles() {
  ahead_.reset();
  ahead_stopped_ = false;
}

int32_t CTransferEngine::SendEncryptedPassphrase(const std::string& key_choice,
                                                 const std::string& user_name) {
  // The message's length and bytes share one failure budget.
  protocol::RetryBudget budget;
  if (key_choice == kKeyChoiceNoEncryption) {
    return client_->SendLengthAndBuffer(kNoEncryptionMessage, sizeof(kNoEncryptionMessage),
                                        budget);
  }
  if (key_choice == kKeyChoiceDefault) {
    return client_->SendLengthAndBuffer(kDefaultKeyMessage, sizeof(kDefaultKeyMessage), budget);
  }
  // This keys the engine's shared cipher, so the private key stays set after the log-in message.
  // The two branches above return before this point and leave the cipher as it was.
  cipher_->SetKey(key_choice, CBlockCipher::kKeyBits);
  CipherBuffer encrypted;
  size_t encrypted_length = 0;
  (void)cipher_->EncryptBlockAES(user_name.data(), user_name.size(), &encrypted,
                                 &encrypted_length);
  // The call's own result is dropped; a missing output buffer is what marks the failure here.
  if (encrypted == nullptr) return protocol::kFailed;
  // The encrypted user name is the account's key check data: with the user
  // name known, a copy of it lets anyone try passphrases offline, so the
  // trace gives its length only.
  Trace("targetblockAES = (%zu bytes)", encrypted_length);
  // Built with an explicit length because encrypted bytes may contain zeros. The added zero byte
  // counts in the length sent: 16 encrypted bytes go out as 17.
  std::string message(reinterpret_cast<const char*>(encrypted.get()), encrypted_length);
  message.push_back('\0');
  return client_->SendLengthAndBuffer(message.data(), static_cast<int32_t>(message.size()),
                                      budget);
}

int32_t CTransferEngine::SendFullFileList(const char* compressed, int32_t compressed_length,
                                          int32_t plain_length, int32_t count,
                                          int32_t* backup_set_number) {
  // The clock is read before the exchange starts, so the date is that of the call and not of the
  // server's reply.
  return SendFullFileList(compressed, compressed_length, plain_length, count, backup_set_number,
                          BackupDateText());
}

int32_t CTransferEngine::SendFullFileList(const char* compressed, int32_t compressed_length,
                                          int32_t plain_length, int32_t count,
                                          int32_t* backup_set_number,
                                          const std::string& date_text) {
  int32_t r = client_->SendCommand(protocol::COMMAND_FILEPATHS_BACKUP);
  if (r != protocol::kOk) {
    Trace("(Backup) COMMAND_FILEPATHS_BACKUP = %d", r);
    return protocol::kFailed;
  }
  // SendTotalFilePaths takes the plain length before the compressed one, the reverse of this
  // method's parameters. Both are int32_t, so the compiler would not notice a swap.
  r = client_->SendTotalFilePaths(compressed, plain_length, compressed_length, count);
  if (r != protocol::kOk) {
    Trace("(Backup) SendTotalFilePaths = %d", r);
    return protocol::kFailed;
  }
  r = client_->ReceiveInteger(backup_set_number);
  // Passed on as its own code so the caller can tell a database error from a broken exchange; the
  // other failures become kFailed.
  if (r == protocol::ERROR_DB_SERVER) {
    Trace("(Backup) RecieveBackupSetVersion(ERROR_DB_SERVER) = %d", r);
    return protocol::ERROR_DB_SERVER;
  }
  if (r != protocol::kOk) {
    Trace("(Backup) RecieveBackupSetVersion = %d", r);
    return protocol::kFailed;
  }
  char date[kBackupDateTextSize] = {};
  coding::EncodeTextField(date, sizeof(date), date_text);
  (void)client_->SendBuffer(date, sizeof(date));  // its result is not examined
  return protocol::kOk;
}

int32_t CTransferEngine::SendBackedUpStatus(const char* compressed, int32_t compressed_length,
                                            int32_t plain_length, int32_t count,
                                            std::string* records) {
  Trace("(Backup)Sending Backed up Status");
  // Unlike SendTotalFilePaths, this call takes the compressed length first.
  if (client_->SendPackedList(compressed, compressed_length, plain_length, count) !=
      protocol::kOk)
    return protocol::kFailed;
  Trace("(Backup)Reading Backed up Status");
  if (count <= 0) {
    records->clear();
    return protocol::kOk;
  }
  // Sized before the read, because the records are written straight into the string: a count of 2
  // needs 128 bytes.
  records->assign(static_cast<size_t>(count) * kBackedUpStatusRecordSize, '\0');
  return client_->ReceiveRecords64(records->data(), count);
}

int32_t CTransferEngine::ExchangeFilePathRecords(const char* compressed, int32_t compressed_length,
                                                 int32_t plain_length,
                                                 const std::vector<std::string>& entries,
                                                 std::string* records) {
  // Only the number of entries is used here; their text goes out inside the packed list, which
  // must therefore have been built from the same entries.
  int32_t count = static_cast<int32_t>(entries.size());
  Trace("Sending file path");
  if (client_->SendPackedList(compressed, compressed_length, plain_length, count) !=
      protocol::kOk)
    return protocol::kFailed;
  Trace("Receiving file path struct");
  if (count <= 0) {
    records->clear();
    return protocol::kOk;
  }
  records->assign(static_cast<size_t>(count) * kBackedUpStatusRecordSize, '\0');
  return client_->ReceiveRecords64(records->data(), count);
}

int32_t CTransferEngine::DeleteRemoteFiles(const char* compressed, int32_t compressed_length,
                                           int32_t plain_length, int32_t count) {
  if (client_->SendCommand(protocol::COMMAND_DELETE_FILE) != protocol::kOk) {
    Trace("Delete - COMMAND_DELETE_FILE - returns -1");
    return protocol::kFailed;
  }
  if (client_->SendTotalFilePaths(compressed, plain_length, compressed_length, count) !=
      protocol::kOk) {
    Trace("Delete - SendTotalFilePaths - returns -1");
    return protocol::kFailed;
  }
  char reply[4] = {};
  int32_t got = client_->ReceiveBuffer(reply, sizeof(reply));
  // A short or failed read is decoded as 0, so leftover bytes of the buffer never pass for an
  // answer.
  int32_t value = got == static_cast<int32_t>(sizeof(reply)) ? coding::DecodeInt32(reply) : 0;
  Trace("Delete - Receive - returns %d", got);
  Trace("Delete - Receive - nRecv %d", value);
  // The session is ended only after a confirmed deletion, and the result of that message does not
  // change the answer.
  if (got == static_cast<int32_t>(sizeof(reply)) && value == protocol::kServerDeleted) {
    (void)client_->SendEndOfSession();
    return protocol::kOk;
  }
  return protocol::kFailed;
}

}  // namespace nimbal

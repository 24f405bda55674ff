/*
 * Adapts the transfer engine to the FileTransfers interface, so that the backup job can run on the
 * engine or, in tests, on a substitute. Calls go straight to the engine and its results come back
 * unchanged. Two methods differ: the sent bytes are summed here, and the idle check goes to a free
 * function.
 */
#include "engine/backup/file_transfers.h"
#include "engine/entry/run_context.h"
#include "engine/transfer/transfer_engine.h"

namespace nimbal {

int32_t EngineTransfers::SendFullFile(const std::string& path, const std::string& account_folder,
                                      int32_t scheduled, TransferProgress* progress) {
  return engine_->SendFullFile(path, account_folder, scheduled, progress);
}

int32_t EngineTransfers::SendIncrementalFile(const std::string& path,
                                             const std::string& status_record,
                                             int64_t* backed_up_bytes,
                                             const std::string& account_folder,
                                             TransferProgress* progress) {
  // Just the pointer goes on, without a length, so the string must hold a whole status record; the
  // file loop cuts one out for each delta.
  return engine_->SendIncrementalFile(path, status_record.data(), backed_up_bytes,
                                      account_folder, progress);
}

int32_t EngineTransfers::RestartFile(const std::string& path, const std::string& account_folder,
                                     int32_t scheduled, int32_t backup_set_number,
                                     TransferProgress* progress) {
  return engine_->RestartFile(path, account_folder, scheduled, backup_set_number, progress);
}

int32_t EngineTransfers::CheckCancel(const std::string& account_folder,
                                     TransferProgress* progress, int32_t scheduled) {
  return engine_->CheckCancel(account_folder, progress, scheduled);
}

void EngineTransfers::SetBandwidthPercent(int32_t percent) {
  engine_->SetBandwidthPercent(percent);
}

int32_t EngineTransfers::BandwidthPercent() const { return engine_->bandwidth_percent(); }

void EngineTransfers::SetChannel(protocol::CProtocolClient* client) {
  engine_->SetChannel(client);
}

// Blocks of 400 and 250 sent bytes give 650, and no records give 0. The file loop reads this right
// after a whole-file send.
int64_t EngineTransfers::LastFileSentBytes() const {
  int64_t sent = 0;
  for (const BlockRecord& block : engine_->block_records()) sent += block.description.sent_length;
  return sent;
}

void EngineTransfers::ExpectFullFile(const std::string& path) { engine_->ExpectFullFile(path); }

void EngineTransfers::ForgetExpectedFiles() { engine_->ForgetExpectedFiles(); }

bool EngineTransfers::IsIdleOk(const std::string& account_folder) {
  // Without the qualifier the name would find this method again and recurse endlessly.
  return nimbal::IsIdleOk(account_folder);
}

}  // namespace nimbal

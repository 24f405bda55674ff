// Account commands: used and total space (609, 610), deletion (608) and
// the restore reports kept for the account (616).
#include "engine/protocol/coding.h"
#include "server/session/session.h"

namespace nimbal::server {

// Answers account commands over the session's connection, using the account_ record set at log-in
// and the store behind db_. Each handler first reads whatever its command carries, then works on
// the store. A false return means that reading the request or writing the answer failed; a
// database error in deletion or report storage still returns true once handled.
bool Session::UsedSpace() {
  int64_t used = db_->UsedSpace(account_->id);
  Log("cmd=609 used=%lld", static_cast<long long>(used));
  return conn_->WriteInt64(used);
}

bool Session::TotalSpace() {
  // Looked up again because account_ dates from log-in: a quota changed since then is reported,
  // and the old one serves only if the look-up finds nothing.
  std::optional<AccountRecord> fresh = db_->FindAccount(account_->name);
  int64_t quota = fresh ? fresh->quota : account_->quota;
  Log("cmd=610 quota=%lld", static_cast<long long>(quota));
  return conn_->WriteInt64(quota);
}

bool Session::DeleteFiles() {
  int32_t count = 0;
  std::string plain;
  ListHold hold;
  if (!ReadPackedList(false, &count, &plain, true, &hold)) return false;
  std::vector<std::string> paths = SplitNulList(plain, static_cast<size_t>(count));
  // Tried only after the whole list is read, so a refusal leaves no list bytes to be taken for the
  // next command.
  if (!AcquireBackupLock(false)) {
    Log("cmd=608 refused: a backup of the account is running");
    return conn_->WriteInt32(kStatusDeleteRefused);
  }
  std::vector<BlobHash> released;
  std::optional<int64_t> removed = db_->DeletePaths(account_->id, paths, &released);
  db_->ReleaseBackup(account_->id);
  holds_backup_ = false;
  // Only an empty optional is an error; 0 files removed still answers kStatusDeleted.
  if (!removed) {
    Log("cmd=608 database error");
    return conn_->WriteInt32(kStatusDeleteRefused);
  }
  Log("cmd=608 paths=%zu files_removed=%lld", paths.size(), static_cast<long long>(*removed));
  if (!conn_->WriteInt32(kStatusDeleted)) return false;
  // Runs after the answer, so the client does not wait for it.
  db_->CollectReleased(std::move(released));
  return true;
}

bool Session::CentralizedLog() {
  int32_t zero = 0;
  // The value is unused but must be consumed, or the header would be decoded 4 bytes early.
  if (!conn_->ReadInt32(&zero)) return false;
  char buf[CentralizedLogHeader::kEncodedSize];
  if (!conn_->ReadExact(buf, sizeof buf)) return false;
  CentralizedLogHeader header = CentralizedLogHeader::DecodeFrom(buf);
  int32_t count = 0;
  std::string plain;
  ListHold hold;
  if (!ReadPackedList(true, &count, &plain, true, &hold)) return false;
  if (!db_->AddCentralLog(account_->id, header, count, plain,
                          server_->config().central_log_bytes_per_account)) {
    // The client is sent no answer either way, so a failed store shows only in the log.
    Log("cmd=616 database error");
  }
  Log("cmd=616 entries=%d", count);
  return true;
}

}  // namespace nimbal::server

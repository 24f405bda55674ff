// The session's frame: the command loop, its dispatch and what every
// command shares (packed lists, the account's backup hold).
#include "server/session/session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "server/wire_reader.h"

namespace nimbal::server {

Session::Session(Server* server, Connection* connection, int id)
    : server_(server), conn_(connection), id_(id) {}

Session::~Session() {
  Finish();
  CloseWriter();
}

void Session::Finish() {
  reader_.reset();
  if (!Settle()) {
    syncing_.clear();
    pending_.Clear();
  }
  if (holds_backup_ && account_ && db_) db_->ReleaseBackup(account_->id);
  holds_backup_ = false;
}

void Session::CloseWriter() { pack_.reset(); }

void Session::Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  LogLine("conn=%d peer=%s user=%s %s", id_, conn_->peer().c_str(),
          account_ ? account_->name.c_str() : "-", buf);
}

std::string Session::TextUpToNul(const std::string& bytes) {
  size_t n = bytes.find('\0');
  return n == std::string::npos ? bytes : bytes.substr(0, n);
}

void Session::Run() {
  std::string error;
  db_ = server_->store()->Connect(&error);
  if (!db_) {
    Log("database unavailable: %s", error.c_str());
    return;
  }
  pack_ = db_->NewBlobWriter();
  if (!pack_) {
    Log("storage unavailable: cannot start a blob writer");
    return;
  }
  if (!Handshake()) return;
  while (true) {
    int32_t code = 0;
    if (!NextCommand(&code)) {
      Log("disconnected");
      return;
    }
    if (code != kCommandFileHeader && !Settle()) return;
    if (code == kCommandEndSession) {
      Log("cmd=444 end of session");
      // Everything is stored and the account free before the client sees
      // the end, so that its next connection finds it so.
      Finish();
      conn_->Close();
      // Settle synced every blob: joining the writer's threads and freeing
      // its buffers (milliseconds) need not delay the end the client sees.
      CloseWriter();
      return;
    }
    if (!Dispatch(code)) return;
    // No read transaction outlives a command: the client may wait long
    // before the next one, and meanwhile the log could not be checkpointed.
    db_->EndLookups();
  }
}

bool Session::Dispatch(int32_t code) {
  if (!machine_bound_) {
    if (code == kCommandReregisterMachine) return ReregisterMachine();
    Log("cmd=%d refused before the machine is registered", code);
    return false;
  }
  switch (code) {
    case kCommandFilePathsBackup:
      return FilePathsBackup();
    case kCommandBackupSetNumber:
      return BackupSetNumber();
    case kCommandFileHeader:
      return FileHeader();
    case kCommandRestartFile:
      return RestartFile();
    case kCommandRestoreFile:
      return Restore();
    case kCommandGetBackupSetRaw:
      return BackupSetList(true);
    case kCommandGetBackupSetList:
      return BackupSetList(false);
    case kCommandGetVersions:
      return GetVersions();
    case kCommandReregisterMachine:
      return ReregisterMachine();
    case kCommandDeleteFile:
      return DeleteFiles();
    case kCommandGetUsedSpace:
      return UsedSpace();
    case kCommandGetTotalSpace:
      return TotalSpace();
    case kCommandCentralizedLogInfo:
      return CentralizedLog();
    case kCommandGetRemoteContent:
      return RemoteContent();
    default:
      Log("cmd=%d unknown; closing", code);
      return false;
  }
}

bool Session::NextCommand(int32_t* code) {
  if (!reader_) {
    // The client may wait long before its next command: finished files
    // are made durable meanwhile.
    while (commit_due_) {
      auto wait = std::max(std::chrono::milliseconds(0),
                           std::chrono::ceil<std::chrono::milliseconds>(
                               *commit_due_ - std::chrono::steady_clock::now()));
      if (!syncing_.empty()) wait = std::min(wait, kSyncPoll);
      if (conn_->WaitReadable(static_cast<int>(wait.count()))) break;
      if (!KeepCommitsDue()) return false;
    }
    return conn_->ReadInt32(code);
  }
  WireItem item;
  if (!AwaitItem(&item)) {
    reader_.reset();
    return false;
  }
  switch (item.kind) {
    case WireItem::Kind::kHeader:
      ahead_header_ = std::move(item);
      *code = kCommandFileHeader;
      return true;
    case WireItem::Kind::kCommand:
      reader_.reset();
      *code = item.value;
      return true;
    case WireItem::Kind::kPaused:
      reader_.reset();
      return NextCommand(code);
    default:
      // Blocks where a command belongs cannot come from a working reader.
      reader_.reset();
      return false;
  }
}

bool Session::ReadPackedList(bool order_b, int32_t* count, std::string* plain,
                             bool count_only_when_empty, ListHold* hold) {
  if (!conn_->ReadInt32(count)) return false;
  if (*count < 0 || *count > kMaxListCount) {
    Log("list count %d out of range", *count);
    return false;
  }
  plain->clear();
  if (*count == 0 && count_only_when_empty) return true;
  int32_t first = 0, second = 0;
  if (!conn_->ReadInt32(&first) || !conn_->ReadInt32(&second)) return false;
  int32_t plain_len = order_b ? first : second;
  int32_t packed_len = order_b ? second : first;
  // zlib never grows data by more than a small fraction.
  int64_t packed_max = static_cast<int64_t>(plain_len) + plain_len / 100 + 1024;
  if (plain_len < 0 || plain_len > kMaxListPlainBytes || packed_len < 0 ||
      packed_len > packed_max) {
    Log("list lengths %d/%d out of range", plain_len, packed_len);
    return false;
  }
  // Many connections may each send a long list: together they stay within
  // what the server may give them, counted as their bytes arrive. One that
  // would pass it is closed; its client tries again later.
  auto hold_more = [&](int64_t bytes) {
    if (bytes <= 0 || server_->HoldListMemory(bytes, hold)) return true;
    Log("list of %d entries (%d bytes) refused: lists hold %lld of the %lld bytes they may",
        *count, plain_len, static_cast<long long>(server_->list_memory_held()),
        static_cast<long long>(server_->list_memory_limit()));
    return false;
  };
  // Read and inflated piece by piece as the bytes arrive: an announced
  // length costs nothing until the client has sent what fills it.
  ListInflater inflater(static_cast<size_t>(plain_len));
  char piece[64 * 1024];
  for (int32_t left = packed_len; left > 0;) {
    int32_t n = std::min<int32_t>(left, static_cast<int32_t>(sizeof piece));
    if (!conn_->ReadExact(piece, static_cast<size_t>(n))) return false;
    left -= n;
    if (!inflater.Feed(std::string_view(piece, static_cast<size_t>(n)))) {
      Log("list does not uncompress to %d bytes", plain_len);
      return false;
    }
    if (!hold_more(static_cast<int64_t>(inflater.held()) - hold->bytes())) return false;
  }
  if (plain_len == 0 && packed_len == 0) return true;
  if (!inflater.Finish(plain)) {
    Log("list does not uncompress to %d bytes", plain_len);
    return false;
  }
  // Its entries, once split, take about as much again per entry.
  return hold_more(*count * kListEntryOverhead);
}

bool Session::AcquireBackupLock(bool takeover) {
  if (holds_backup_) return true;
  Connection* conn = conn_;
  if (!db_->AcquireBackup(account_->id, takeover, [conn] { conn->Shutdown(); })) return false;
  holds_backup_ = true;
  return true;
}

}  // namespace nimbal::server

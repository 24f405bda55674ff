#include "server/session.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "engine/protocol/coding.h"
#include "server/wire_reader.h"

namespace nimbal::server {

namespace {

// Rows and bytes received before they are synced and written to the
// database; this bounds the memory of a transfer whatever the file's size,
// and what a transfer broken by a crash of the server sends again. (A
// transfer broken by the connection keeps every block that arrived.) Each
// sync costs a flush of the disk's cache, so batches are large.
constexpr size_t kFlushBlocks = 4096;
constexpr int64_t kFlushBytes = 128 * 1024 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// Batches whose sync may run at once; bounds the rows held in memory.
constexpr size_t kMaxSyncing = 8;
// How long a finished full transfer may wait for others to share its sync
// before its commit is started. Syncing and committing add a few tens of
// milliseconds on an ordinary disk: files are durable within about a
// second of their end marker (see README.md).
constexpr std::chrono::milliseconds kCommitDelay{250};
// How often a session waiting for the network looks at its syncs.
constexpr std::chrono::milliseconds kSyncPoll{20};

constexpr char kDefaultKeyCheck[] = "DEFAULT";
constexpr char kNoEncryptionMessage[] = "NOENC";
// The key-choice message is the client's key text or the encrypted user
// name; the stored key check must fit the client's 99-byte buffer.
constexpr int32_t kMaxKeyMessage = 256;

std::string TextUpToNul(const std::string& bytes) {
  size_t n = bytes.find('\0');
  return n == std::string::npos ? bytes : bytes.substr(0, n);
}

}  // namespace

Session::Session(Server* server, Connection* connection, int id)
    : server_(server), conn_(connection), id_(id) {}

Session::~Session() { Finish(); }

void Session::Finish() {
  reader_.reset();
  if (!Settle()) {
    syncing_.clear();
    pending_.Clear();
  }
  pack_.reset();
  if (holds_backup_ && account_) server_->ReleaseBackup(account_->id, conn_);
  holds_backup_ = false;
}

void Session::Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  LogLine("conn=%d peer=%s user=%s %s", id_, conn_->peer().c_str(),
          account_ ? account_->name.c_str() : "-", buf);
}

void Session::Run() {
  std::string error;
  db_ = Database::Open(server_->database_path(), &error);
  if (!db_) {
    Log("database unavailable: %s", error.c_str());
    return;
  }
  pack_ = std::make_unique<PackWriter>(server_->blobs(), db_.get());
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
      return;
    }
    if (!Dispatch(code)) return;
    // No read transaction outlives a command: the client may wait long
    // before the next one, and meanwhile the log could not be checkpointed.
    db_->EndLookups();
  }
}

// ------------------------------------------------------------------ log-in

bool Session::Handshake() {
  int32_t version = 0;
  if (!conn_->ReadInt32(&version)) return false;
  if (version != kProtocolVersion) {
    Log("protocol version %d refused", version);
    return false;
  }
  int32_t code = 0;
  if (!conn_->ReadInt32(&code)) return false;
  if (code == kCommandGetPortIp) {
    (void)GetPortIp();
    return false;  // the client ends the run after this answer
  }
  if (code != kCommandAuthenticate) {
    Log("expected log-in, got %d", code);
    return false;
  }
  if (!Authenticate()) return false;
  server_->LoggedIn(conn_);
  return true;
}

bool Session::GetPortIp() {
  std::string user;
  if (!conn_->ReadCounted(kMaxUserName + 1, &user)) return false;
  user = TextUpToNul(user);
  std::optional<AccountRecord> account = db_->FindAccount(user);
  if (!account) {
    Log("cmd=612 user=%s unknown", user.c_str());
    return conn_->WriteInt32(kStatusNoServerForUser);
  }
  const ServerConfig& cfg = server_->config();
  std::string address = cfg.advertise_address;
  if (address.empty()) {
    address = (cfg.listen_address.empty() || cfg.listen_address == "0.0.0.0" ||
               cfg.listen_address == "::")
                  ? "127.0.0.1"
                  : cfg.listen_address;
  }
  int32_t port = cfg.advertise_port != 0 ? cfg.advertise_port : server_->port();
  std::string reply;
  coding::PutInt32(&reply, port);
  coding::PutInt32(&reply, static_cast<int32_t>(address.size() + 1));
  reply.append(address);
  reply.push_back('\0');
  Log("cmd=612 user=%s port=%d address=%s", user.c_str(), port, address.c_str());
  return conn_->Write(reply);
}

bool Session::Authenticate() {
  std::string user, password, key_message, machine_field;
  if (!conn_->ReadCounted(kMaxUserName + 1, &user)) return false;
  // The client reads one value here and discards it.
  if (!conn_->WriteInt32(0)) return false;
  if (!conn_->ReadCounted(kMaxPassword + 1, &password)) return false;
  if (!conn_->ReadCounted(kMaxKeyMessage, &key_message)) return false;
  if (!conn_->ReadCounted(kMaxMachineNumber + 1, &machine_field)) return false;
  user = TextUpToNul(user);
  password = TextUpToNul(password);
  // The re-registration form sends the length 0 alone; the normal form
  // sends counted text, which for an empty machine number is one zero byte.
  const bool reregister_form = machine_field.empty();
  const std::string machine = TextUpToNul(machine_field);

  std::string key_check;
  int32_t status = kStatusSuccess;
  std::optional<AccountRecord> account = db_->FindAccount(user);
  if (!account) {
    status = kStatusUserNameWrong;
  } else if (!db_->CheckPassword(account->id, password)) {
    status = kStatusPasswordWrong;
  } else if (server_->config().maintenance) {
    status = kStatusServerMaintenance;
  } else if (account->state != 0) {
    status = account->state;
  }
  if (status != kStatusSuccess) {
    // A refusal carries "DEFAULT" so that both log-in forms of the client
    // pass their key check and report the refusal itself.
    if (account) key_check = kDefaultKeyCheck;
  } else {
    // The first log-in fixes how the account's data is encrypted: the
    // default key, or a private key proven by the user name it encrypts.
    if (!account->key_check) {
      std::string text = TextUpToNul(key_message);
      std::string data = (text == kNoEncryptionMessage || text == kDefaultKeyCheck)
                             ? std::string(kDefaultKeyCheck)
                             : (key_message.empty() ? key_message
                                                    : key_message.substr(0, key_message.size() - 1));
      std::optional<std::string> stored;
      if (data.empty() || data.size() > static_cast<size_t>(kMaxKeyCheck)) {
        Log("log-in refused: key check data of %zu bytes", data.size());
        status = kStatusUserVariableError;
      } else if (!(stored = db_->SetKeyCheck(account->id, data))) {
        status = kStatusDatabaseError;
      } else if (*stored != data) {
        // Another first log-in fixed other key check data meanwhile: this
        // client's key is not the account's.
        LogLine("conn=%d peer=%s user=%s log-in refused: the account's key was fixed by "
                "another log-in",
                id_, conn_->peer().c_str(), user.c_str());
        status = kStatusKeyMismatch;
      } else {
        account->key_check = data;
      }
    }
    if (status == kStatusSuccess) {
      key_check = *account->key_check;
      if (reregister_form) {
        // The re-registration form: the machine number follows with 607.
        machine_bound_ = false;
      } else if (account->machine.empty()) {
        if (!db_->SetMachine(account->id, machine)) status = kStatusDatabaseError;
        machine_bound_ = true;
      } else if (account->machine != machine) {
        status = kStatusOtherMachine;
      } else {
        machine_bound_ = true;
      }
    }
  }
  std::string reply;
  coding::PutInt32(&reply, static_cast<int32_t>(key_check.size()));
  reply.append(key_check);
  coding::PutInt32(&reply, status);
  if (status == kStatusSuccess) account_ = account;
  LogLine("conn=%d peer=%s user=%s log-in status=%d%s", id_, conn_->peer().c_str(),
          user.c_str(), status, reregister_form && status == kStatusSuccess ? " (re-register)" : "");
  if (!conn_->Write(reply)) return false;
  return status == kStatusSuccess;
}

bool Session::ReregisterMachine() {
  std::string machine;
  if (!conn_->ReadCounted(kMaxMachineNumber + 1, &machine)) return false;
  machine = TextUpToNul(machine);
  int32_t status = kStatusReregistered;
  if (machine.empty() || !db_->SetMachine(account_->id, machine)) {
    status = kStatusReregisterFailed;
  } else {
    account_->machine = machine;
    machine_bound_ = true;
  }
  Log("cmd=607 status=%d", status);
  return conn_->WriteInt32(status);
}

// --------------------------------------------------------------- dispatch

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
    case kCommandGetUsedSpace: {
      int64_t used = db_->UsedSpace(account_->id);
      Log("cmd=609 used=%lld", static_cast<long long>(used));
      return conn_->WriteInt64(used);
    }
    case kCommandGetTotalSpace: {
      std::optional<AccountRecord> fresh = db_->FindAccount(account_->name);
      int64_t quota = fresh ? fresh->quota : account_->quota;
      Log("cmd=610 quota=%lld", static_cast<long long>(quota));
      return conn_->WriteInt64(quota);
    }
    case kCommandCentralizedLogInfo:
      return CentralizedLog();
    case kCommandGetRemoteContent:
      return RemoteContent();
    default:
      Log("cmd=%d unknown; closing", code);
      return false;
  }
}

bool Session::ReadPackedList(bool order_b, int32_t* count, std::string* plain,
                             bool count_only_when_empty) {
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
  }
  if (plain_len == 0 && packed_len == 0) return true;
  if (!inflater.Finish(plain)) {
    Log("list does not uncompress to %d bytes", plain_len);
    return false;
  }
  return true;
}

bool Session::AcquireBackupLock(bool takeover) {
  if (holds_backup_) return true;
  if (!server_->AcquireBackup(account_->id, conn_, takeover)) return false;
  holds_backup_ = true;
  return true;
}

// ------------------------------------------------------------------ backup

bool Session::FilePathsBackup() {
  if (!AcquireBackupLock(false)) {
    // Closing (rather than answering -1, the database error) makes the
    // client retry and then report another job of the account.
    Log("cmd=600 refused: another backup of the account is running");
    return false;
  }
  int32_t count = 0;
  std::string unchanged;
  if (!ReadPackedList(false, &count, &unchanged, true)) return false;
  std::optional<int64_t> set = db_->NextBackupSet(account_->id);
  if (!set) {
    Log("cmd=600 database error");
    return conn_->WriteInt32(kStatusDatabaseError);
  }
  backup_set_ = *set;
  if (!conn_->WriteInt32(static_cast<int32_t>(backup_set_))) return false;
  char date[kDateTextSize];
  if (!conn_->ReadExact(date, sizeof date)) return false;
  Log("cmd=600 unchanged=%d backup_set=%lld date=%s", count, static_cast<long long>(backup_set_),
      coding::DecodeTextField(date, sizeof date).c_str());
  return ReadStatusList();
}

bool Session::BackupSetNumber() {
  char buf[4];
  if (!conn_->ReadExact(buf, 4)) return false;
  int32_t number = coding::DecodeInt32(buf);
  if (!AcquireBackupLock(true)) {
    Log("cmd=571 refused: the account's backup is held by another connection");
    return false;
  }
  backup_set_ = number;
  Log("cmd=571 backup_set=%d", number);
  return ReadStatusList();
}

bool Session::ReadStatusList() {
  send_list_ = NulList();
  statuses_.clear();
  cursor_ = 0;
  delta_base_.reset();
  int32_t count = 0;
  std::string plain;
  // An empty list is the value 0 alone: the client has nothing left to send.
  if (!ReadPackedList(true, &count, &plain, true)) return false;
  if (count == 0) {
    Log("status request: no files");
    return true;
  }
  send_list_ = NulList(std::move(plain), static_cast<size_t>(count));
  if (send_list_.size() != static_cast<size_t>(count)) {
    Log("status request names %zu of %d files", send_list_.size(), count);
    return false;
  }
  // The records go out in pieces: a reply of a million records is not
  // held whole.
  std::string reply;
  statuses_.reserve(send_list_.size());
  for (size_t i = 0; i < send_list_.size(); ++i) {
    BackedUpStatusRecord status;
    if (std::optional<VersionRecord> latest = db_->LatestVersion(account_->id, send_list_[i])) {
      status.earlier_version = true;
      status.no_compression = latest->no_compression;
    }
    statuses_.push_back(status);
    status.EncodeTo(&reply);
    if (reply.size() >= kWriteChunk) {
      if (!conn_->Write(reply)) return false;
      reply.clear();
    }
  }
  Log("status request: %d files", count);
  if (!conn_->Write(reply)) return false;
  return SendChecksumsForNextFile();
}

bool Session::SendChecksumsForNextFile() {
  delta_base_.reset();
  delta_base_blocks_ = 0;
  if (cursor_ >= send_list_.size() || !statuses_[cursor_].earlier_version) return true;
  // The client starts a delta by reading what the server holds, so the
  // checksums go out as soon as this file is the next one.
  std::optional<VersionRecord> base = db_->LatestVersion(account_->id, send_list_[cursor_]);
  std::string out;
  if (!base) {
    coding::PutInt32(&out, 1);
    EncodeNeedFullBackupMarker(&out);
    return conn_->Write(out);
  }
  delta_base_ = base;
  delta_base_blocks_ = db_->CountBlocks(base->content);
  if (delta_base_blocks_ == 0 || delta_base_blocks_ > INT32_MAX / 2) {
    delta_base_blocks_ = 0;
    coding::PutInt32(&out, 1);
    EncodeNeedFullBackupMarker(&out);
    return conn_->Write(out);
  }
  coding::PutInt32(&out, static_cast<int32_t>(delta_base_blocks_));
  bool ok = db_->ForEachBlock(base->content, [&](const StoredBlock& b) {
    // Block ids start at 1: an all-zero delta record ends the file.
    ChecksumRecord r{b.seq + 1, b.record.description};
    r.EncodeTo(&out);
    if (out.size() >= kWriteChunk) {
      if (!conn_->Write(out)) return false;
      out.clear();
    }
    return true;
  });
  return ok && conn_->Write(out);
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

bool Session::FileHeader() {
  char buf[FileHeaderRecord::kEncodedSize];
  // The reader may have read the header and the command after it already;
  // both are taken out here, so nothing is read from an emptied optional.
  const bool ahead = ahead_header_.has_value();
  int32_t ahead_code = 0;
  if (ahead) {
    std::memcpy(buf, ahead_header_->header, sizeof buf);
    ahead_code = ahead_header_->value;
    ahead_header_.reset();
  } else if (!conn_->ReadExact(buf, sizeof buf)) {
    return false;
  }
  FileHeaderRecord header = FileHeaderRecord::DecodeFrom(buf);
  if (cursor_ >= send_list_.size()) {
    Log("cmd=400 with no file pending; closing");
    return false;
  }
  const std::string path = send_list_[cursor_];
  const bool delta = statuses_[cursor_].earlier_version;
  if (!SettlePath(path)) return false;
  bool ok = true;
  if (header.file_size == kFileSizeNotOpened) {
    Log("cmd=400 path=%s the client could not open the file", path.c_str());
  } else if (delta) {
    ok = ReceiveDelta(path, header);
  } else {
    int32_t code = 0;
    if (ahead) {
      code = ahead_code;
    } else if (!conn_->ReadInt32(&code)) {
      return false;
    }
    if (code != kCommandFullData) {
      Log("cmd=400 path=%s expected 500, got %d; closing", path.c_str(), code);
      return false;
    }
    ok = ReceiveFull(path, header);
  }
  if (!ok) return false;
  if (syncing_.empty() && pending_.Empty() && blobs_held_.owns_lock()) blobs_held_.unlock();
  ++cursor_;
  if (cursor_ < send_list_.size() && !SettlePath(send_list_[cursor_])) return false;
  return SendChecksumsForNextFile();
}

bool Session::ReceiveFull(const std::string& path, const FileHeaderRecord& header) {
  HoldBlobs();
  // Nothing is answered for it: the row becomes durable with what follows.
  std::optional<UploadRecord> upload = db_->CreateUpload(account_->id, path, header, backup_set_,
                                                         true, header.no_compression, false);
  log_behind_ = true;
  if (!upload) {
    Log("cmd=500 path=%s database error", path.c_str());
    return false;
  }
  Log("cmd=500 path=%s size=%lld", path.c_str(), static_cast<long long>(header.file_size));
  return ReceiveBlocks(&*upload, true, true);
}

bool Session::AwaitItem(WireItem* item) {
  while (true) {
    if (!KeepCommitsDue()) return false;
    auto wait = syncing_.empty() ? std::chrono::milliseconds::max() : kSyncPoll;
    if (commit_due_) {
      wait = std::min(wait, std::max(std::chrono::milliseconds(1),
                                     std::chrono::ceil<std::chrono::milliseconds>(
                                         *commit_due_ - std::chrono::steady_clock::now())));
    }
    if (reader_->NextWithin(wait, item)) return true;
    if (!FinishSyncing(false)) return false;
  }
}

bool Session::KeepCommitsDue() {
  if (store_failed_) return false;
  if (!commit_due_ || std::chrono::steady_clock::now() < *commit_due_) return true;
  if (!FinishSyncing(false)) return false;
  if (!pending_.commits.empty() && !StartFlush()) return false;
  for (const Syncing& waiting : syncing_) {
    if (!waiting.batch.commits.empty()) return true;  // committed once its sync ends
  }
  if (log_behind_) {
    if (!db_->SyncLog()) {
      Log("database error: cannot make the stored versions durable; closing");
      store_failed_ = true;
      return false;
    }
    log_behind_ = false;
  }
  commit_due_.reset();
  return true;
}

void Session::StartReader(bool read_on) {
  std::vector<bool> full_after;
  if (read_on) {
    for (size_t i = cursor_ + 1; i < statuses_.size() && !statuses_[i].earlier_version; ++i) {
      full_after.push_back(true);
    }
  }
  reader_ = std::make_unique<WireReader>(conn_, std::move(full_after));
}

bool Session::ReceiveBlocks(UploadRecord* upload, bool commit_allowed, bool defer_commit) {
  int32_t seq = upload->blocks;
  int64_t offset = upload->next_offset;
  // Only a new full transfer reads on into the files after it; the blocks
  // of a resumed one are followed by the status list.
  if (!reader_) StartReader(defer_commit);
  while (true) {
    WireItem item;
    if (!AwaitItem(&item)) break;
    if (item.kind != WireItem::Kind::kBlock) {
      if (!defer_commit) reader_.reset();
      if (item.kind == WireItem::Kind::kEndMarker) {
        if (!commit_allowed) {
          Log("path=%s not stored: the resumed blocks did not match", upload->path.c_str());
          DropBlocksOf(upload->content);
          (void)db_->DeleteUpload(upload->id);
          return true;
        }
        if (!defer_commit) return Commit(upload);
        // Committed with the batch it ends, once that is on disk: files
        // sent whole are not answered one by one, so many small ones share
        // a sync.
        pending_.commits.push_back(*upload);
        if (!commit_due_) commit_due_ = std::chrono::steady_clock::now() + kCommitDelay;
        if (BatchFull() && !StartFlush()) {
          Log("path=%s cannot write blocks; not stored", upload->path.c_str());
          return false;
        }
        return true;
      }
      if (item.kind == WireItem::Kind::kClientReadError) {
        Log("path=%s the client could not read the file; transfer dropped",
            upload->path.c_str());
        DropBlocksOf(upload->content);
        (void)db_->DeleteUpload(upload->id);
        return true;
      }
      if (item.kind == WireItem::Kind::kBadLength) {
        Log("path=%s block length %d out of range; closing", upload->path.c_str(), item.value);
      } else if (item.kind != WireItem::Kind::kBroken) {
        Log("path=%s unexpected data in the block stream; closing", upload->path.c_str());
      }
      break;
    }
    std::unique_ptr<WireBlock> b = std::move(item.block);
    BlockRecord record = BlockRecord::DecodeFrom(b->record);
    const BlockDescription& d = record.description;
    if (d.sent_length != static_cast<int32_t>(b->data.size()) || d.raw_length < 1 ||
        d.raw_length > kBlockSize || record.file_offset != offset) {
      Log("path=%s block %d record does not fit the stream; closing", upload->path.c_str(), seq);
      break;
    }
    if (!AddBlock(upload->content, record, b->data, b->key, seq)) {
      Log("path=%s cannot store block %d", upload->path.c_str(), seq);
      break;
    }
    reader_->Recycle(std::move(b));
    ++seq;
    offset += d.raw_length;
    if (BatchFull() ? !StartFlush() : !FinishSyncing(false)) break;
  }
  reader_.reset();
  // The stream broke: keep every whole block so that a restart can go on.
  (void)Flush();
  Log("path=%s transfer broken after %d blocks", upload->path.c_str(), seq);
  return false;
}

bool Session::AddBlock(int64_t content, const BlockRecord& record, std::string_view data,
                       const BlobHash& key, int32_t seq) {
  StoredBlock block;
  block.content = content;
  block.seq = seq;
  block.record = record;
  bool placed = false;
  std::string stored;
  for (int probe = 0; probe < kBlobKeyProbes && !placed; ++probe) {
    block.blob = probe == 0 ? key : BlobKey(data, probe);
    std::optional<BlobLocation> where = LocateBlob(block.blob);
    if (!where) {
      if (!StoreBlob(block.blob, data)) return false;
      placed = true;
    } else if (where->length == static_cast<int32_t>(data.size())) {
      if (!pack_->Read(*where, &stored)) return false;
      placed = stored == data;
    }
  }
  if (!placed) {
    std::optional<BlobHash> fresh = RandomBlobKey();
    if (!fresh) return false;
    block.blob = *fresh;
    if (!StoreBlob(block.blob, data)) return false;
  }
  pending_.blocks.push_back(block);
  pending_.bytes += static_cast<int64_t>(data.size());
  return true;
}

std::optional<BlobLocation> Session::LocateBlob(const BlobHash& key) {
  auto it = pending_.locations.find(key);
  if (it != pending_.locations.end()) return it->second;
  for (const Syncing& s : syncing_) {
    auto it = s.batch.locations.find(key);
    if (it != s.batch.locations.end()) return it->second;
  }
  return db_->FindBlob(key);
}

bool Session::StoreBlob(const BlobHash& key, std::string_view data) {
  BlobLocation where;
  if (!pack_->Append(data, &where)) return false;
  pending_.blobs.emplace_back(key, where);
  pending_.locations.emplace(key, where);
  return true;
}

bool Session::AddExistingBlock(const StoredBlock& block) {
  pending_.blocks.push_back(block);
  return true;
}

bool Session::BatchFull() const {
  return pending_.blocks.size() >= kFlushBlocks || pending_.bytes >= kFlushBytes ||
         pending_.commits.size() >= kFlushBlocks;
}

bool Session::StartFlush() {
  while (syncing_.size() >= kMaxSyncing) {
    if (!FinishOldest()) return false;
  }
  if (pending_.Empty()) return true;
  Syncing s;
  s.batch = std::move(pending_);
  pending_.Clear();
  s.done = pack_->SyncInBackground();
  syncing_.push_back(std::move(s));
  return FinishSyncing(false);
}

bool Session::FinishSyncing(bool wait) {
  while (!syncing_.empty()) {
    if (!wait && syncing_.front().done.wait_for(std::chrono::seconds(0)) !=
                     std::future_status::ready) {
      return true;
    }
    if (!FinishOldest()) return false;
  }
  return true;
}

bool Session::FinishOldest() {
  Syncing& s = syncing_.front();
  // The blobs are on disk before the rows that name them are written. The
  // rows skip the log sync: nothing has been answered for them, and the
  // next answer to the client is preceded by one (Settle).
  std::map<BlobHash, BlobHash> rekeyed;
  bool ok = s.done.get() && db_->InsertBlocks(s.batch.blocks, s.batch.blobs, false, &rekeyed);
  log_behind_ = true;
  std::vector<UploadRecord> finished = std::move(s.batch.commits);
  syncing_.pop_front();
  // Later blocks that share a blob of this batch found it in the batch, so
  // they name the same bytes under its new key.
  if (ok && !rekeyed.empty()) {
    auto rename = [&](Batch* b) {
      for (StoredBlock& k : b->blocks) {
        auto it = rekeyed.find(k.blob);
        if (it != rekeyed.end()) k.blob = it->second;
      }
    };
    for (Syncing& later : syncing_) rename(&later.batch);
    rename(&pending_);
  }
  // A full transfer is not answered: its version becomes durable before the
  // next answer to the client (Settle) or once it is due (KeepCommitsDue).
  size_t committed = 0;
  while (ok && committed < finished.size()) ok = CommitVersion(finished[committed++], false);
  if (!ok) {
    // The client is told by the end of the connection; what arrived of
    // the files stays as their uploads, which a resume goes on with.
    for (size_t i = committed; i < finished.size(); ++i) {
      Log("path=%s not stored: storing failed; closing", finished[i].path.c_str());
    }
    for (const Batch* later : Batches()) {
      for (const UploadRecord& u : later->commits) {
        Log("path=%s not stored: storing failed; closing", u.path.c_str());
      }
    }
    syncing_.clear();
    pending_.Clear();
    store_failed_ = true;
    return false;
  }
  return true;
}

std::vector<const Session::Batch*> Session::Batches() const {
  std::vector<const Batch*> out;
  for (const Syncing& s : syncing_) out.push_back(&s.batch);
  out.push_back(&pending_);
  return out;
}

bool Session::SettlePath(const std::string& path) {
  for (const Batch* b : Batches()) {
    for (const UploadRecord& u : b->commits) {
      if (u.path == path) return Flush();
    }
  }
  return true;
}

bool Session::Settle() {
  bool ok = !store_failed_ && Flush();
  // Other commands may change the used space (a deletion); during a run of
  // files only this session's commits do, while it holds the backup.
  used_space_ = -1;
  if (db_) db_->EndLookups();
  if (log_behind_) {
    if (!db_->SyncLog()) {
      Log("database error: cannot make the stored versions durable");
      ok = false;
    }
    log_behind_ = false;
  }
  if (ok) commit_due_.reset();
  if (blobs_held_.owns_lock()) blobs_held_.unlock();
  return ok;
}

void Session::HoldBlobs() {
  if (!blobs_held_.owns_lock()) {
    blobs_held_ = std::shared_lock<std::shared_mutex>(server_->blobs()->gc_mutex());
  }
}

bool Session::Flush() { return !store_failed_ && StartFlush() && FinishSyncing(true); }

void Session::DropBlocksOf(int64_t content) {
  // Only the abandoned file's blocks go: the batches also hold files that
  // were finished before it. Its blobs stay until the collector finds
  // that nothing names them.
  auto drop = [content](Batch* b) {
    std::erase_if(b->blocks, [content](const StoredBlock& k) { return k.content == content; });
  };
  for (Syncing& s : syncing_) drop(&s.batch);
  drop(&pending_);
}

bool Session::Commit(UploadRecord* upload) {
  if (!Flush()) {
    Log("path=%s cannot write blocks; not stored", upload->path.c_str());
    return false;
  }
  return CommitVersion(*upload);
}

bool Session::CommitVersion(const UploadRecord& upload, bool durable) {
  std::optional<AccountRecord> fresh = db_->FindAccount(account_->name);
  int64_t quota = fresh ? fresh->quota : account_->quota;
  bool over_quota = false;
  std::optional<int32_t> version =
      db_->CommitUpload(account_->id, upload, quota, durable, &used_space_, &over_quota);
  if (!durable) log_behind_ = true;
  if (!version && over_quota) {
    Log("path=%s not stored: quota %lld would be exceeded", upload.path.c_str(),
        static_cast<long long>(quota));
    (void)db_->DeleteUpload(upload.id);
    return true;
  }
  if (!version) {
    Log("path=%s not stored: database error; the upload is kept for a resume; closing",
        upload.path.c_str());
    store_failed_ = true;
    return false;
  }
  Log("path=%s stored as version %d (%lld bytes)", upload.path.c_str(), *version,
      static_cast<long long>(upload.header.file_size));
  return true;
}

bool Session::ReceiveDelta(const std::string& path, const FileHeaderRecord& header) {
  // A delta is read straight off the connection, for as long as the client
  // takes: the files finished before it are made durable first.
  if (commit_due_ && !Settle()) return false;
  HoldBlobs();
  // Literal data follows the held copy's compression (the status record told
  // the client), so the new version keeps that copy's flag.
  bool base_no_compression = delta_base_ ? delta_base_->no_compression : header.no_compression;
  std::optional<UploadRecord> upload = db_->CreateUpload(account_->id, path, header, backup_set_,
                                                         false, base_no_compression);
  if (!upload) return false;
  Log("cmd=400 delta path=%s size=%lld base_blocks=%lld", path.c_str(),
      static_cast<long long>(header.file_size), static_cast<long long>(delta_base_blocks_));
  int32_t seq = 0;
  int64_t offset = 0;
  int64_t literal_bytes = 0;
  std::string data;
  char rec[DeltaRecord::kEncodedSize];
  bool failed = true;
  while (true) {
    // The first word alone: -3 in its place reports a read error.
    if (!conn_->ReadExact(rec, 4)) break;
    if (coding::DecodeInt32(rec) == kClientReadError) {
      Log("path=%s the client could not read the file; delta dropped", path.c_str());
      DropBlocksOf(upload->content);
      (void)db_->DeleteUpload(upload->id);
      return true;
    }
    if (!conn_->ReadExact(rec + 4, sizeof rec - 4)) break;
    if (DeltaRecord::IsAllZero(rec)) {
      failed = false;
      break;
    }
    DeltaRecord r = DeltaRecord::DecodeFrom(rec);
    if (r.file_offset != offset) {
      Log("path=%s delta record at %lld, expected %lld; closing", path.c_str(),
          static_cast<long long>(r.file_offset), static_cast<long long>(offset));
      break;
    }
    if (r.block_id == DeltaRecord::kLiteral) {
      char len[4];
      if (!conn_->ReadExact(len, 4)) break;
      int32_t n = coding::DecodeInt32(len);
      const BlockDescription& d = r.description;
      if (n < 0 || n > kMaxSentLength || n != d.sent_length || d.raw_length < 0 ||
          d.raw_length > kBlockSize) {
        Log("path=%s literal of %d bytes does not fit its record; closing", path.c_str(), n);
        break;
      }
      data.resize(static_cast<size_t>(n));
      if (n > 0 && !conn_->ReadExact(data.data(), data.size())) break;
      // An empty region (an empty file) yields no block.
      if (d.raw_length > 0) {
        BlockRecord block{d, offset};
        if (!AddBlock(upload->content, block, data, BlobKey(data, 0), seq)) break;
        ++seq;
        offset += d.raw_length;
        literal_bytes += d.raw_length;
      }
    } else {
      if (!delta_base_ || r.block_id < 1 || r.block_id > delta_base_blocks_) {
        Log("path=%s match names unknown block %d; closing", path.c_str(), r.block_id);
        break;
      }
      std::optional<StoredBlock> held = db_->BlockAt(delta_base_->content, r.block_id - 1);
      if (!held || (r.description.raw_length != 0 &&
                    r.description.raw_length != held->record.description.raw_length)) {
        Log("path=%s match of block %d does not fit; closing", path.c_str(), r.block_id);
        break;
      }
      StoredBlock block = *held;
      block.content = upload->content;
      block.seq = seq++;
      block.record.file_offset = offset;
      offset += held->record.description.raw_length;
      (void)AddExistingBlock(block);
    }
    if (BatchFull() ? !StartFlush() : !FinishSyncing(false)) break;
  }
  if (failed) {
    // A delta cannot be resumed; the client sends it again.
    DropBlocksOf(upload->content);
    (void)db_->DeleteUpload(upload->id);
    Log("path=%s delta broken", path.c_str());
    return false;
  }
  Log("path=%s delta: %lld literal bytes", path.c_str(), static_cast<long long>(literal_bytes));
  return Commit(&*upload);
}

bool Session::RestartFile() {
  int32_t len = 0;
  if (!conn_->ReadInt32(&len)) return false;
  if (len < 1 || len > kMaxPathBytes) {
    Log("cmd=570 path length %d out of range", len);
    return false;
  }
  std::string path(static_cast<size_t>(len), '\0');
  if (!conn_->ReadExact(path.data(), path.size())) return false;
  path = TextUpToNul(path);
  if (!AcquireBackupLock(true)) {
    Log("cmd=570 refused: the account's backup is held by another connection");
    return false;
  }
  std::shared_lock<std::shared_mutex> gc(server_->blobs()->gc_mutex());
  std::optional<UploadRecord> upload = db_->FindUpload(account_->id, path);
  std::optional<AccountRecord> fresh = db_->FindAccount(account_->name);
  bool complete = false;
  if (!upload && fresh) {
    std::optional<VersionRecord> latest = db_->LatestVersion(account_->id, path);
    complete = latest && latest->backup_set == fresh->backup_set;
  }
  BackedUpStatusRecord status;
  status.earlier_version = complete;
  std::string out;
  status.EncodeTo(&out);
  if (!conn_->Write(out)) return false;
  if (complete) {
    Log("cmd=570 path=%s already complete", path.c_str());
    return ReadStatusList();
  }
  char buf[4 + FileHeaderRecord::kEncodedSize];
  if (!conn_->ReadExact(buf, sizeof buf)) return false;
  backup_set_ = coding::DecodeInt32(buf);
  FileHeaderRecord header = FileHeaderRecord::DecodeFrom(buf + 4);
  if (header.file_size == kFileSizeNotOpened) {
    Log("cmd=570 path=%s the client could not open the file", path.c_str());
    return ReadStatusList();
  }
  bool same = upload && upload->resumable &&
              upload->header.creation_time == header.creation_time &&
              upload->header.modification_time == header.modification_time &&
              upload->header.file_size == header.file_size &&
              upload->header.no_compression == header.no_compression;
  if (!same) {
    upload = db_->CreateUpload(account_->id, path, header, backup_set_, true,
                               header.no_compression);
    if (!upload) return false;
  }
  Log("cmd=570 path=%s held=%lld blocks=%d", path.c_str(),
      static_cast<long long>(upload->held_length), upload->blocks);
  if (!conn_->WriteInt64(upload->held_length)) return false;
  // The client repeats the records of the blocks held, then a zero record.
  bool match = true;
  int32_t k = 0;
  char rec[BlockRecord::kEncodedSize];
  while (true) {
    if (!conn_->ReadExact(rec, sizeof rec)) return false;
    if (BlockRecord::IsAllZero(rec)) break;
    if (k >= upload->blocks) {
      match = false;
    } else {
      std::optional<StoredBlock> held = db_->BlockAt(upload->content, k);
      if (!held || !(held->record == BlockRecord::DecodeFrom(rec))) match = false;
    }
    ++k;
    if (k > upload->blocks + 1) {
      Log("cmd=570 path=%s more records than blocks held; closing", path.c_str());
      return false;
    }
  }
  if (k != upload->blocks) match = false;
  if (!ReceiveBlocks(&*upload, match)) return false;
  return ReadStatusList();
}

// ----------------------------------------------------------------- restore

bool Session::Restore() {
  int32_t count = 0;
  std::string plain;
  if (!ReadPackedList(true, &count, &plain, false)) return false;
  NulList fields(std::move(plain), static_cast<size_t>(count) * 2);
  Log("cmd=601 files=%d", count);
  std::string out;
  std::string blob;
  for (int32_t i = 0; i < count; ++i) {
    std::string path = 2 * static_cast<size_t>(i) < fields.size() ? fields[2 * i] : "";
    std::string vtext = 2 * static_cast<size_t>(i) + 1 < fields.size() ? fields[2 * i + 1] : "";
    char* end = nullptr;
    long version = std::strtol(vtext.c_str(), &end, 10);
    std::optional<VersionRecord> v;
    if (!vtext.empty() && end && *end == '\0' && version > 0 && version <= INT32_MAX) {
      v = db_->FindVersion(account_->id, path, static_cast<int32_t>(version));
    }
    if (!v) {
      Log("cmd=601 path=%s version=%s not held", path.c_str(), vtext.c_str());
      coding::PutInt32(&out, kRestoreNothingFollows);
      continue;
    }
    coding::PutInt32(&out, v->no_compression ? kRestoreUncompressed : kRestoreCompressed);
    bool ok = db_->ForEachBlock(v->content, [&](const StoredBlock& b) {
      std::optional<BlobLocation> where = db_->FindBlob(b.blob);
      if (!where || !server_->blobs()->Read(*where, &blob)) {
        Log("cmd=601 path=%s version %d: block %d unreadable", path.c_str(), v->version, b.seq);
        return false;
      }
      RestoreBlockHeader{b.record.description.raw_length, static_cast<int32_t>(blob.size())}
          .EncodeTo(&out);
      out.append(blob);
      if (out.size() >= kWriteChunk) {
        if (!conn_->Write(out)) return false;
        out.clear();
      }
      return true;
    });
    if (!ok) return false;  // the client deletes the partial file and asks again
    RestoreBlockHeader{0, 0}.EncodeTo(&out);
    Log("cmd=601 path=%s version=%d sent", path.c_str(), v->version);
  }
  return conn_->Write(out);
}

// ---------------------------------------------------------------- listings

bool Session::BackupSetList(bool raw) {
  bool mode2 = false;
  // List mode 2 sends two numbers after the code; no other mode sends
  // anything. The client writes them with the code, so they are normally
  // here already (WaitReadable answers at once); a client that writes them
  // apart is waited for a while.
  if (!raw && conn_->WaitReadable(server_->config().list_wait_ms)) {
    int32_t a = 0, b = 0;
    if (!conn_->ReadInt32(&a) || !conn_->ReadInt32(&b)) return false;
    mode2 = true;
  }
  std::vector<ListingEntry> entries = db_->LatestVersions(account_->id);
  Log("cmd=%d%s files=%zu", raw ? 604 : 605, mode2 ? " mode=2" : "", entries.size());
  if (entries.empty()) return conn_->WriteInt32(0);
  std::string plain;
  for (const ListingEntry& e : entries) {
    plain += e.path + "/" + std::to_string(e.version) + "/" + std::to_string(e.size) + "/" +
             e.modification_time + "|";
    plain.push_back('\0');
  }
  if (plain.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::string packed = CompressList(plain);
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(plain.size()));
  if (mode2) coding::PutInt32(&out, static_cast<int32_t>(entries.size()));
  coding::PutInt32(&out, static_cast<int32_t>(packed.size()));
  out += packed;
  return conn_->Write(out);
}

bool Session::RemoteContent() {
  std::vector<ListingEntry> entries = db_->LatestVersions(account_->id);
  Log("cmd=800 files=%zu", entries.size());
  if (entries.empty()) return conn_->WriteInt32(0);
  std::string plain;
  for (const ListingEntry& e : entries) {
    plain += e.path + "/" + std::to_string(e.version) + "/" + std::to_string(e.size) + "/" +
             e.modification_time + "/";
    plain.push_back('\0');
  }
  std::string packed = CompressList(plain);
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(entries.size()));
  coding::PutInt32(&out, static_cast<int32_t>(plain.size()));
  coding::PutInt32(&out, static_cast<int32_t>(packed.size()));
  out += packed;
  return conn_->Write(out);
}

bool Session::GetVersions() {
  int32_t len = 0;
  if (!conn_->ReadInt32(&len)) return false;
  if (len <= 0) {
    Log("cmd=606 without a path");
    return true;
  }
  if (len > kMaxPathBytes) {
    Log("cmd=606 path length %d out of range", len);
    return false;
  }
  std::string path(static_cast<size_t>(len), '\0');
  if (!conn_->ReadExact(path.data(), path.size())) return false;
  path = TextUpToNul(path);
  std::string text;
  for (const VersionRecord& v : db_->Versions(account_->id, path)) {
    text += std::to_string(v.version) + "/" + std::to_string(v.size) + "/" +
            v.modification_time + "\n";
  }
  Log("cmd=606 path=%s bytes=%zu", path.c_str(), text.size());
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(text.size()));
  out += text;
  return conn_->Write(out);
}

// ------------------------------------------------------ deletion, central log

bool Session::DeleteFiles() {
  int32_t count = 0;
  std::string plain;
  if (!ReadPackedList(false, &count, &plain, true)) return false;
  std::vector<std::string> paths = SplitNulList(plain, static_cast<size_t>(count));
  if (!AcquireBackupLock(false)) {
    Log("cmd=608 refused: a backup of the account is running");
    return conn_->WriteInt32(kStatusDeleteRefused);
  }
  std::vector<BlobHash> released;
  std::optional<int64_t> removed = db_->DeletePaths(account_->id, paths, &released);
  server_->ReleaseBackup(account_->id, conn_);
  holds_backup_ = false;
  if (!removed) {
    Log("cmd=608 database error");
    return conn_->WriteInt32(kStatusDeleteRefused);
  }
  Log("cmd=608 paths=%zu files_removed=%lld", paths.size(), static_cast<long long>(*removed));
  if (!conn_->WriteInt32(kStatusDeleted)) return false;
  db_->CollectReleased(server_->blobs(), std::move(released));
  return true;
}

bool Session::CentralizedLog() {
  int32_t zero = 0;
  if (!conn_->ReadInt32(&zero)) return false;
  char buf[CentralizedLogHeader::kEncodedSize];
  if (!conn_->ReadExact(buf, sizeof buf)) return false;
  CentralizedLogHeader header = CentralizedLogHeader::DecodeFrom(buf);
  int32_t count = 0;
  std::string plain;
  if (!ReadPackedList(true, &count, &plain, true)) return false;
  if (!db_->AddCentralLog(account_->id, header, count, plain,
                          server_->config().central_log_bytes_per_account)) {
    Log("cmd=616 database error");
  }
  Log("cmd=616 entries=%d", count);
  return true;
}

}  // namespace nimbal::server

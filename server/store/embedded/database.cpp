#include "server/store/embedded/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "server/store/embedded/embedded_store.h"
#include "server/store/embedded/packs.h"
#include "server/store/embedded/sqlite_util.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  pw_hash BLOB NOT NULL,
  iterations INTEGER NOT NULL,
  quota INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  key_check BLOB,
  machine TEXT NOT NULL DEFAULT '',
  backup_set INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  path TEXT NOT NULL,
  UNIQUE(account_id, path));
CREATE TABLE IF NOT EXISTS contents(id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS versions(
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id),
  version INTEGER NOT NULL,
  size INTEGER NOT NULL,
  ctime TEXT NOT NULL,
  mtime TEXT NOT NULL,
  no_compression INTEGER NOT NULL,
  content_id INTEGER NOT NULL,
  backup_set INTEGER NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE(file_id, version));
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  ctime TEXT NOT NULL,
  mtime TEXT NOT NULL,
  size INTEGER NOT NULL,
  no_compression INTEGER NOT NULL,
  version_no_compression INTEGER NOT NULL,
  resumable INTEGER NOT NULL,
  backup_set INTEGER NOT NULL,
  content_id INTEGER NOT NULL,
  UNIQUE(account_id, path));
CREATE TABLE IF NOT EXISTS blocks(
  content_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  raw_length INTEGER NOT NULL,
  sent_length INTEGER NOT NULL,
  weak INTEGER NOT NULL,
  md5 BLOB NOT NULL,
  byte_sum INTEGER NOT NULL,
  sent_weak INTEGER NOT NULL,
  file_offset INTEGER NOT NULL,
  blob BLOB NOT NULL,
  PRIMARY KEY(content_id, seq)) WITHOUT ROWID;
DROP INDEX IF EXISTS blocks_by_blob;
CREATE TABLE IF NOT EXISTS blobs(
  hash BLOB PRIMARY KEY,
  pack INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  length INTEGER NOT NULL,
  refs INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS blobs_by_pack ON blobs(pack);
CREATE TABLE IF NOT EXISTS packs(
  id INTEGER PRIMARY KEY,
  live INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS log_marks(id INTEGER PRIMARY KEY, n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS central_log(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  received INTEGER NOT NULL,
  header_time TEXT NOT NULL,
  numbers TEXT NOT NULL,
  count INTEGER NOT NULL,
  entries BLOB NOT NULL);
)sql";

// Brings a database written by an earlier version of the server up to
// date. Version 1: blob keys were 32-byte SHA-256 hashes, now 16 bytes. A
// key only names a blob (new blobs are compared byte for byte before they
// share one), so the old keys keep their first 16 bytes.
//
// Version 2: pending transfers carry the time they were last started or
// resumed (`touched`, seconds since the epoch), after which they expire.
// Those of an earlier version count from the update.
//
// Version 3: each blob counts the block rows that name it (`refs`), kept in
// the transactions that write and remove those rows (a trigger for every
// removal), and an index of the blobs that nothing names lets the collector
// find them without reading every block. Each pack keeps the bytes of the
// blobs it still holds (`live`), which tells the compaction where space is
// to be had. Both are counted once from the rows at the update.
constexpr int kSchemaVersion = 3;

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Stmt columns(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  columns.Bind(1, std::string(table)).Bind(2, std::string(column));
  return columns.Step() == SQLITE_ROW;
}

constexpr const char* kReferenceCounts = R"sql(
CREATE TEMP TABLE blob_counts(blob BLOB PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO blob_counts SELECT blob, COUNT(*) FROM blocks GROUP BY blob;
UPDATE blobs SET refs = 0;
UPDATE blobs SET refs = c.n FROM blob_counts c WHERE c.blob = blobs.hash;
DROP TABLE blob_counts;
UPDATE packs SET live = 0;
UPDATE packs SET live = t.bytes
  FROM (SELECT pack, SUM(length) AS bytes FROM blobs GROUP BY pack) t WHERE t.pack = packs.id;
)sql";

constexpr const char* kReferenceUpkeep = R"sql(
CREATE INDEX IF NOT EXISTS blobs_unreferenced ON blobs(hash) WHERE refs <= 0;
CREATE TRIGGER IF NOT EXISTS blocks_release AFTER DELETE ON blocks BEGIN
  UPDATE blobs SET refs = refs - 1 WHERE hash = OLD.blob;
END;
)sql";

bool Migrate(sqlite3* db) {
  auto version = [&] {
    Stmt v(db, "PRAGMA user_version;");
    return v.Step() == SQLITE_ROW ? static_cast<int>(v.Int(0)) : -1;
  };
  if (version() == kSchemaVersion) return true;
  // The version is read again under the write lock: another connection may
  // have brought the database up to date meanwhile.
  if (!Exec(db, "BEGIN IMMEDIATE;")) return false;
  int from = version();
  bool ok = from >= 0;
  if (ok && from < 1) {
    ok = Exec(db, "UPDATE blobs SET hash = substr(hash, 1, 16) WHERE length(hash) = 32;") &&
         Exec(db, "UPDATE blocks SET blob = substr(blob, 1, 16) WHERE length(blob) = 32;");
  }
  if (ok && from < 2) {
    bool has_column = false;
    {
      Stmt columns(db, "SELECT 1 FROM pragma_table_info('uploads') WHERE name = 'touched'");
      has_column = columns.Step() == SQLITE_ROW;
    }
    ok = has_column ||
         Exec(db, "ALTER TABLE uploads ADD COLUMN touched INTEGER NOT NULL DEFAULT 0;");
    Stmt now(db, "UPDATE uploads SET touched = ?1");
    now.Bind(1, static_cast<int64_t>(std::time(nullptr)));
    ok = ok && now.Run();
  }
  if (ok && from < 3) {
    ok = (HasColumn(db, "blobs", "refs") ||
          Exec(db, "ALTER TABLE blobs ADD COLUMN refs INTEGER NOT NULL DEFAULT 0;")) &&
         (HasColumn(db, "packs", "live") ||
          Exec(db, "ALTER TABLE packs ADD COLUMN live INTEGER NOT NULL DEFAULT 0;")) &&
         Exec(db, kReferenceCounts) && Exec(db, kReferenceUpkeep);
  }
  if (ok && from < kSchemaVersion) {
    ok = Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
  }
  ok = ok && Exec(db, "COMMIT;");
  if (!ok) Exec(db, "ROLLBACK;");
  return ok;
}

}  // namespace

// ----------------------------------------------------------------- Database

std::unique_ptr<Database> Database::Open(const std::string& path, std::string* error,
                                         EmbeddedStore* store) {
  // SQLite counts the memory it holds under a lock of the whole process,
  // taken for every allocation, which the connections of all clients then
  // contend for; nothing here reads the count. This only takes effect
  // before the library's first use in the process.
  static std::once_flag no_memory_count;
  std::call_once(no_memory_count, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open database";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 30000);
  if (!Exec(db, "PRAGMA journal_mode=WAL;") || !Exec(db, "PRAGMA synchronous=FULL;") ||
      !Exec(db, "PRAGMA foreign_keys=ON;") || !Exec(db, kSchema) || !Migrate(db)) {
    if (error) *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  // Block rows and blob hashes are looked up and inserted by random keys:
  // keeping more pages cached saves a read call per page touched, and a
  // longer log between checkpoints writes each such page back once for
  // many batches. (Tuning only; a failure leaves the defaults.)
  Exec(db, "PRAGMA cache_size=-16384;");
  Exec(db, "PRAGMA wal_autocheckpoint=8192;");
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<Database>(new Database(db, store));
}

Database::~Database() {
  // A connection that ends lets go of what it held, as one that broke
  // would.
  for (int64_t account : std::set<int64_t>(backups_held_)) ReleaseBackup(account);
  ReleaseBlobs();
  EndLookups();
  sqlite3_finalize(find_blob_);
  stmts_.Clear();
  sqlite3_close(db_);
}

void Database::BeginLookups() {
  if (!lookups_open_ && sqlite3_get_autocommit(db_) && Run("BEGIN;")) lookups_open_ = true;
}

void Database::EndLookups() {
  if (lookups_open_) {
    Run("COMMIT;");
    lookups_open_ = false;
  }
}

namespace {

// The connections of this server take the database's write lock in turn,
// first come first served. SQLite's own wait for a busy database retries
// after sleeps of up to 100 ms, so a connection that writes transaction
// after transaction (a long deletion) would take the lock again and again
// before a waiting one woke up, and the waiting one's commits would fail
// at the busy time-out.
class WriteTurns {
 public:
  void Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t mine = next_++;
    turn_.wait(lock, [&] { return serving_ == mine; });
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

WriteTurns& Turns() {
  static WriteTurns turns;
  return turns;
}

}  // namespace

bool Database::Transaction(const std::function<bool()>& fn, bool durable) {
  if (grouped_) {
    // Part of the group's transaction, undone alone when it fails.
    if (!Run("SAVEPOINT part;")) return false;
    bool ok = fn();
    if (!ok) Run("ROLLBACK TO part;");
    if (!Run("RELEASE part;")) {
      Run("ROLLBACK TO part;");
      Run("RELEASE part;");
      ok = false;
    }
    return ok;
  }
  EndLookups();
  Turns().Take();
  struct GiveBack {
    ~GiveBack() { Turns().Give(); }
  } give_back;
  // A commit that skips the log sync still survives a crash of the process,
  // and after a crash of the machine the log keeps a prefix of the commits.
  if (!durable) Run("PRAGMA synchronous=NORMAL;");
  bool ok = Run("BEGIN IMMEDIATE;");
  // The transfers begun since the last transaction come first: what fn
  // writes may name them.
  if (ok && (!WriteUnwrittenUploads() || !fn())) {
    Run("ROLLBACK;");
    ok = false;
  }
  if (ok && !Run("COMMIT;")) {
    Run("ROLLBACK;");
    ok = false;
  }
  if (ok) {
    unwritten_.clear();
  } else {
    for (int64_t content : written_now_) written_uploads_.erase(content);
  }
  written_now_.clear();
  if (!durable) Run("PRAGMA synchronous=FULL;");
  return ok;
}

bool Database::Grouped(const std::function<void()>& fn, bool durable) {
  if (grouped_) {
    fn();
    return true;
  }
  // Many small commits share the pages they change (the files, versions
  // and uploads tables): written once for the group, not once per file.
  return Transaction([&] {
    struct Ungroup {
      bool* flag;
      ~Ungroup() { *flag = false; }
    } ungroup{&grouped_};
    grouped_ = true;
    fn();
    return true;
  }, durable);
}

bool Database::Run(const char* sql) {
  Stmt s(stmts_, sql);
  return s.Run();
}

bool Database::SyncLog() {
  // A synchronous commit syncs the log up to its end, and with it every
  // commit before it.
  return Transaction([&] {
    return Run(
        "INSERT INTO log_marks(id, n) VALUES(1, 1) "
        "ON CONFLICT(id) DO UPDATE SET n = n + 1;");
  });
}

std::optional<int64_t> Database::NewPack() {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(stmts_, "INSERT INTO packs DEFAULT VALUES");
  if (!s.Run()) return std::nullopt;
  return sqlite3_last_insert_rowid(db_);
}

BlobStore* Database::blobs() const { return store_ ? store_->blobs() : nullptr; }

std::unique_ptr<BlobWriter> Database::NewBlobWriter() {
  if (!blobs()) return nullptr;
  return std::make_unique<PackWriter>(blobs(), this);
}

bool Database::ReadBlob(const BlobLocation& where, std::string* out) {
  if (!blobs()) return false;
  if (!blobs_held_.owns_lock()) return blobs()->Read(where, out);
  if (read_fd_ < 0 || read_pack_ != where.pack) {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = ::open(blobs()->PackPath(where.pack).c_str(), O_RDONLY | O_CLOEXEC);
    read_pack_ = where.pack;
    if (read_fd_ < 0) return false;
  }
  out->resize(static_cast<size_t>(where.length));
  return ReadPackBytes(read_fd_, where.offset, out);
}

void Database::HoldBlobs() {
  if (!blobs_held_.owns_lock() && blobs()) {
    blobs_held_ = std::shared_lock<std::shared_mutex>(blobs()->gc_mutex());
  }
}

void Database::ReleaseBlobs() {
  if (read_fd_ >= 0) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  if (blobs_held_.owns_lock()) blobs_held_.unlock();
}

bool Database::AcquireBackup(int64_t account, bool takeover, std::function<void()> cut) {
  if (!store_ || !store_->AcquireBackup(account, this, takeover, std::move(cut))) return false;
  backups_held_.insert(account);
  return true;
}

void Database::ReleaseBackup(int64_t account) {
  if (!store_ || !backups_held_.erase(account)) return;
  store_->ReleaseBackup(account, this);
}

}  // namespace nimbal::server

#include "server/store/shared/shared_store.h"

#include <sys/stat.h>

#include <pqxx/nontransaction>

#include <chrono>
#include <fstream>
#include <climits>
#include <system_error>

#include "server/server.h"
#include "server/store/shared/connection.h"
#include "server/store/shared/pg.h"
#include "server/store/shared/schema.h"

// The database client library keeps the result of a statement that found
// its connection ended (as a take-over ends another server's connection):
// a known small loss per ended connection, not one of this code's.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:PQmakeEmptyPGresult\n"; }
#endif

namespace nimbal::server::shared {

namespace {
// A pack is put when its writer syncs or when it holds this much.
constexpr size_t kMaxPackBytes = 32 << 20;
// Packs being put at once per writer; appending waits beyond that.
constexpr size_t kPutsInFlight = 2;

std::shared_future<bool> Ready(bool value) {
  std::promise<bool> p;
  p.set_value(value);
  return p.get_future().share();
}
}  // namespace

// ------------------------------------------------------------ SharedStore

std::unique_ptr<Store> OpenSharedStore(const StoreOptions& options, std::string* error) {
  std::string e;
  if (!error) error = &e;
  if (options.database.empty()) {
    *error = "the shared storage needs database = (a PostgreSQL connection string)";
    return nullptr;
  }
  ObjectStoreConfig objects;
  objects.endpoint = options.object_endpoint;
  objects.bucket = options.object_bucket;
  objects.region = options.object_region.empty() ? "us-east-1" : options.object_region;
  objects.access_key = options.object_access_key;
  objects.prefix = options.object_prefix;
  objects.ca_file = options.object_ca_file;
  std::string path = options.object_secret_key_file;
  if (path.empty()) {
    *error = "the shared storage needs object_secret_key_file = (a file holding the secret key)";
    return nullptr;
  }
  if (path[0] != '/' && !options.folder.empty()) path = options.folder + "/" + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot read the object store's secret key file " + path;
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) {
    *error = "the object store's secret key file " + path +
             " is readable by other users (chmod 600 it)";
    return nullptr;
  }
  std::ifstream in(path);
  std::string secret;
  if (!in || !std::getline(in, secret)) {
    *error = "cannot read the object store's secret key file " + path;
    return nullptr;
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  objects.secret_key = secret;
  return SharedStore::Open(options.database, objects, error, options.read_only);
}

std::unique_ptr<SharedStore> SharedStore::Open(const std::string& database,
                                               const ObjectStoreConfig& objects,
                                               std::string* error, bool read_only) {
  auto object_store = ObjectStore::Create(objects, error);
  if (!object_store) return nullptr;
  try {
    pqxx::connection db(database);
    if (read_only) {
      pqxx::nontransaction q(db);
      const int have =
          q.exec1("SELECT COALESCE(MAX(version), 0) FROM schema_steps")[0].as<int>();
      if (have != SchemaVersion()) {
        *error = "the database has schema version " + std::to_string(have) + ", this server's is " +
                 std::to_string(SchemaVersion());
        return nullptr;
      }
    } else if (!Migrate(db, error)) {
      return nullptr;
    }
  } catch (const std::exception& e) {
    *error = std::string("cannot connect to the database: ") + e.what();
    return nullptr;
  }
  // The bucket is reached once here, so that a wrong endpoint, key or
  // bucket shows at start and not at the first backup.
  std::vector<std::string> names;
  if (!object_store->List(PackName(0), &names, error)) {
    *error = "cannot reach the object store: " + *error;
    return nullptr;
  }
  return std::unique_ptr<SharedStore>(new SharedStore(database, std::move(object_store)));
}

std::unique_ptr<StoreConnection> SharedStore::Connect(std::string* error) {
  return SharedConnection::Open(this, database_, error);
}

void SharedStore::CollectGarbage() {
  std::string error;
  if (auto c = SharedConnection::Open(this, database_, &error)) {
    c->CollectGarbage();
  } else {
    LogLine("collector: %s", error.c_str());
  }
}

std::optional<int64_t> SharedStore::ExpireUploads(int64_t cutoff) {
  std::string error;
  auto c = SharedConnection::Open(this, database_, &error);
  if (!c) {
    LogLine("expiry: %s", error.c_str());
    return std::nullopt;
  }
  return c->ExpireUploads(cutoff);
}

std::optional<CompactionCounts> SharedStore::Compact(const CompactionSettings& settings) {
  std::string error;
  auto c = SharedConnection::Open(this, database_, &error);
  if (!c) {
    LogLine("compaction: %s", error.c_str());
    return std::nullopt;
  }
  return c->Compact(settings);
}

void SharedStore::MarkOpen(int64_t pack) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_packs_.insert(pack);
}

void SharedStore::MarkClosed(int64_t pack) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_packs_.erase(pack);
}

bool SharedStore::IsOpen(int64_t pack) {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_packs_.count(pack) != 0;
}

void SharedStore::RegisterHolder(int64_t account, const SharedConnection* holder,
                                 std::function<void()> cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  holders_[account] = Holder{holder, std::move(cut)};
}

void SharedStore::UnregisterHolder(int64_t account, const SharedConnection* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = holders_.find(account);
  if (it != holders_.end() && it->second.connection == holder) holders_.erase(it);
}

bool SharedStore::CutLocalHolder(int64_t account, const SharedConnection* asking) {
  std::function<void()> cut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = holders_.find(account);
    if (it == holders_.end() || it->second.connection == asking) return false;
    cut = it->second.cut;
  }
  if (cut) cut();
  return true;
}

// ------------------------------------------------------- ObjectPackWriter

ObjectPackWriter::ObjectPackWriter(SharedStore* store, SharedConnection* connection)
    : store_(store), connection_(connection) {}

ObjectPackWriter::~ObjectPackWriter() {
  // Bytes never synced are dropped: no row names them, and their pack row
  // goes with the collector. Puts in flight are waited for, since they use
  // the packs' memory.
  for (auto& p : sealed_) {
    if (p->put.valid()) p->put.wait();
    store_->MarkClosed(p->id);
  }
  if (current_) store_->MarkClosed(current_->id);
}

bool ObjectPackWriter::Seal() {
  std::shared_ptr<Pack> pack = std::move(current_);
  current_.reset();
  ObjectStore* objects = store_->objects();
  try {
    // The put borrows the bytes: the pack is kept until its put has ended
    // (Trim, the destructor), and it holds the put, so it cannot be owned
    // by it as well.
    const int64_t id = pack->id;
    const std::string* bytes = &pack->bytes;
    pack->put = std::async(std::launch::async, [objects, id, bytes] {
                  std::string error;
                  if (objects->Put(SharedStore::PackName(id), *bytes, &error)) return true;
                  LogLine("pack %lld: %s", static_cast<long long>(id), error.c_str());
                  return false;
                }).share();
  } catch (const std::system_error&) {
    store_->MarkClosed(pack->id);
    failed_ = true;
    return false;
  }
  sealed_.push_back(std::move(pack));
  Trim(kPutsInFlight);
  return !failed_;
}

void ObjectPackWriter::Trim(size_t keep) {
  while (!sealed_.empty()) {
    auto& front = sealed_.front();
    const bool done =
        front->put.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!done && sealed_.size() <= keep) break;
    if (!front->put.get()) failed_ = true;
    store_->MarkClosed(front->id);
    sealed_.pop_front();
  }
}

bool ObjectPackWriter::Append(std::string_view data, BlobLocation* where) {
  if (failed_) return false;
  if (current_ && current_->bytes.size() >= kMaxPackBytes && !Seal()) return false;
  if (!current_) {
    std::optional<int64_t> id = connection_->NewPack();
    if (!id) return false;
    current_ = std::make_shared<Pack>();
    current_->id = *id;
    store_->MarkOpen(*id);
  }
  where->pack = current_->id;
  where->offset = static_cast<int64_t>(current_->bytes.size());
  where->length = static_cast<int32_t>(data.size());
  current_->bytes.append(data);
  return true;
}

std::shared_future<bool> ObjectPackWriter::SyncInBackground() {
  if (current_ && !current_->bytes.empty() && !Seal()) return Ready(false);
  Trim(kPutsInFlight);
  if (failed_) return Ready(false);
  if (sealed_.empty()) return Ready(true);
  std::vector<std::shared_future<bool>> puts;
  for (auto& p : sealed_) puts.push_back(p->put);
  if (puts.size() == 1) return puts.front();
  try {
    return std::async(std::launch::async, [puts] {
             bool ok = true;
             for (auto& f : puts) ok = f.get() && ok;
             return ok;
           }).share();
  } catch (const std::system_error&) {
    bool ok = true;
    for (auto& f : puts) ok = f.get() && ok;
    return Ready(ok);
  }
}

bool ObjectPackWriter::Read(const BlobLocation& where, std::string* out) {
  auto from = [&](const Pack& p) {
    if (where.offset < 0 || where.length < 0 ||
        static_cast<size_t>(where.offset + where.length) > p.bytes.size()) {
      return false;
    }
    out->assign(p.bytes, static_cast<size_t>(where.offset), static_cast<size_t>(where.length));
    return true;
  };
  if (current_ && current_->id == where.pack) return from(*current_);
  for (auto& p : sealed_) {
    if (p->id == where.pack) return from(*p);
  }
  return connection_->ReadBlob(where, out);
}

// ------------------------------------------------------ SharedConnection

std::unique_ptr<SharedConnection> SharedConnection::Open(SharedStore* store,
                                                         const std::string& database,
                                                         std::string* error) {
  try {
    auto db = std::make_unique<pqxx::connection>(database);
    // The connection's locks (the account's backup, the hold on blobs) are
    // its session's: a connection that broke has lost them and must not
    // come back silently as if it still held them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    db->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    std::unique_ptr<SharedConnection> c(new SharedConnection(store, std::move(db)));
    c->PrepareStatements();
    return c;
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot connect to the database: ") + e.what();
    return nullptr;
  }
}

SharedConnection::~SharedConnection() {
  for (int64_t account : backups_) store_->UnregisterHolder(account, this);
  // Closing the database connection ends every lock it holds.
}

void SharedConnection::Failed(const char* what, const std::exception& e) {
  LogLine("database: %s: %s", what, e.what());
}

bool SharedConnection::Transaction(const std::function<bool(pqxx::work&)>& fn, bool durable) {
  try {
    pqxx::work tx(*db_);
    if (!durable) tx.exec("SET LOCAL synchronous_commit TO off");
    if (!fn(tx)) {
      tx.abort();
      return false;
    }
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    Failed("transaction", e);
    return false;
  }
}

bool SharedConnection::SyncLog() {
  // A commit that has a transaction number writes a commit record and,
  // being synchronous, waits until the log is flushed up to it: that
  // flushes every earlier commit of this connection that did not wait.
  return Transaction([](pqxx::work& tx) {
    tx.exec("SELECT txid_current()");
    return true;
  });
}

std::optional<int64_t> SharedConnection::NewPack() {
  try {
    pqxx::nontransaction q(*db_);
    return q.exec_params1("INSERT INTO packs(created) VALUES($1) RETURNING id",
                          static_cast<int64_t>(std::time(nullptr)))[0]
        .as<int64_t>();
  } catch (const std::exception& e) {
    Failed("new pack", e);
    return std::nullopt;
  }
}

std::unique_ptr<BlobWriter> SharedConnection::NewBlobWriter() {
  return std::make_unique<ObjectPackWriter>(store_, this);
}

bool SharedConnection::ReadBlob(const BlobLocation& where, std::string* out) {
  std::string error;
  ObjectResult r = store_->objects()->GetRange(SharedStore::PackName(where.pack), where.offset,
                                               where.length, out, &error);
  if (r == ObjectResult::kOk) return true;
  LogLine("pack %lld: %s", static_cast<long long>(where.pack),
          r == ObjectResult::kMissing ? "missing from the object store" : error.c_str());
  return false;
}

// ------------------------------------------------------------ the locks

bool SharedConnection::AcquireBackup(int64_t account, bool takeover, std::function<void()> cut) {
  if (backups_.count(account)) {
    store_->RegisterHolder(account, this, std::move(cut));
    return true;
  }
  if (account <= 0 || account > INT_MAX) return false;
  const int key = static_cast<int>(account);
  try {
    pqxx::nontransaction q(*db_);
    bool got = q.exec_params1("SELECT pg_try_advisory_lock($1, $2)", kBackupLockClass, key)[0]
                   .as<bool>();
    if (!got && takeover) {
      // A holder in this process is cut the way the embedded store cuts
      // one: its connection is shut, and it flushes and lets go. A holder
      // elsewhere has its database connection ended, which ends its hold
      // (and every write it had not committed).
      if (!store_->CutLocalHolder(account, this)) {
        q.exec_params(
            "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' "
            "AND classid = $1::bigint::oid AND objid = $2::bigint::oid AND objsubid = 2 "
            "AND granted AND pid <> pg_backend_pid()",
            static_cast<int64_t>(kBackupLockClass), static_cast<int64_t>(key));
      }
      q.exec("SET lock_timeout = '10s'");
      try {
        q.exec_params("SELECT pg_advisory_lock($1, $2)", kBackupLockClass, key);
        got = true;
      } catch (const pqxx::sql_error&) {
        got = false;  // not let go in time
      }
      q.exec("SET lock_timeout = 0");
    }
    if (!got) return false;
  } catch (const std::exception& e) {
    Failed("backup lock", e);
    return false;
  }
  backups_.insert(account);
  store_->RegisterHolder(account, this, std::move(cut));
  return true;
}

void SharedConnection::ReleaseBackup(int64_t account) {
  if (!backups_.erase(account)) return;
  store_->UnregisterHolder(account, this);
  try {
    pqxx::nontransaction q(*db_);
    q.exec_params("SELECT pg_advisory_unlock($1, $2)", kBackupLockClass,
                  static_cast<int>(account));
  } catch (const std::exception& e) {
    Failed("backup lock", e);  // a lost connection has let go already
  }
}

void SharedConnection::HoldBlobs() {
  if (holds_blobs_) return;
  try {
    pqxx::nontransaction q(*db_);
    q.exec_params("SELECT pg_advisory_lock_shared($1, $2)", kLockClass, kCollectorLock);
    holds_blobs_ = true;
  } catch (const std::exception& e) {
    // The connection is lost; so is everything this transfer would write.
    Failed("collector lock", e);
  }
}

void SharedConnection::ReleaseBlobs() {
  if (!holds_blobs_) return;
  holds_blobs_ = false;
  try {
    pqxx::nontransaction q(*db_);
    q.exec_params("SELECT pg_advisory_unlock_shared($1, $2)", kLockClass, kCollectorLock);
  } catch (const std::exception& e) {
    Failed("collector lock", e);
  }
}

}  // namespace nimbal::server::shared

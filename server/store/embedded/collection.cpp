// The collector of the embedded store. Each blob counts the block rows that
// name it (kept in the transactions that write and remove those rows), and
// the blobs whose count fell to zero have an index of their own: collecting
// reads that index and the packs it touches, never the blocks, so the cost
// of a deletion follows what it released, not the size of the store.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "server/store/embedded/database.h"
#include "server/store/embedded/packs.h"
#include "server/store/embedded/sqlite_util.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

// Blobs removed per transaction, so that other connections' commits go on
// between them.
constexpr int64_t kBlobsPerTransaction = 512;

void SyncFolder(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

std::vector<int64_t> PackFileNumbers(const std::string& folder) {
  std::vector<int64_t> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (std::strncmp(name, "pack-", 5) != 0) continue;
    const char* digits = name + 5;
    char* end = nullptr;
    long long n = std::strtoll(digits, &end, 10);
    if (end == digits || *digits < '0' || *digits > '9' || std::strcmp(end, ".dat") != 0) {
      continue;
    }
    out.push_back(static_cast<int64_t>(n));
  }
  ::closedir(dir);
  return out;
}

bool Database::SweepUnnamed(BlobStore* blobs) {
  std::set<int64_t> touched;
  for (;;) {
    int64_t removed = 0;
    bool ok = Transaction([&] {
      removed = 0;
      std::map<int64_t, int64_t> freed;  // pack, bytes
      Stmt s(db_,
             "DELETE FROM blobs WHERE hash IN "
             "(SELECT hash FROM blobs WHERE refs <= 0 LIMIT ?1) RETURNING pack, length");
      s.Bind(1, kBlobsPerTransaction);
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) {
        ++removed;
        freed[s.Int(0)] += s.Int(1);
      }
      collector_steps_ += s.Steps();
      if (rc != SQLITE_DONE) return false;
      Stmt live(db_, "UPDATE packs SET live = live - ?2 WHERE id = ?1");
      for (const auto& [pack, bytes] : freed) {
        live.Bind(1, pack).Bind(2, bytes);
        if (!live.Run()) return false;
        collector_steps_ += live.Steps();
        live.Reset();
        touched.insert(pack);
      }
      return true;
    });
    if (!ok) return false;
    if (removed < kBlobsPerTransaction) break;
  }
  return RemoveEmptyPacks(blobs, std::vector<int64_t>(touched.begin(), touched.end()));
}

bool Database::RemoveEmptyPacks(BlobStore* blobs, const std::vector<int64_t>& packs) {
  std::vector<int64_t> empty;
  bool ok = Transaction([&] {
    empty.clear();
    Stmt any(db_, "SELECT 1 FROM blobs WHERE pack=?1 LIMIT 1");
    Stmt d(db_, "DELETE FROM packs WHERE id=?1");
    for (int64_t p : packs) {
      any.Bind(1, p);
      bool used = any.Step() == SQLITE_ROW;
      collector_steps_ += any.Steps();
      any.Reset();
      // A pack a writer still appends to gets its rows later.
      if (used || blobs->IsOpen(p)) continue;
      d.Bind(1, p);
      if (!d.Run()) return false;
      d.Reset();
      empty.push_back(p);
    }
    return true;
  });
  if (!ok) return false;
  // Removed after the commit: a crash in between leaves a file that no row
  // names, which the next round of housekeeping removes.
  for (int64_t p : empty) ::unlink(blobs->PackPath(p).c_str());
  if (!empty.empty()) SyncFolder(blobs->folder());
  return true;
}

int64_t Database::RemoveLeftoverPacks(BlobStore* blobs) {
  // A writer adds a pack's row before it creates the file, so a file seen
  // here whose row is missing was left behind.
  std::vector<int64_t> files = PackFileNumbers(blobs->folder());
  int64_t removed = 0;
  Stmt row(db_, "SELECT 1 FROM packs WHERE id=?1");
  for (int64_t p : files) {
    row.Bind(1, p);
    int rc = row.Step();
    row.Reset();
    if (rc == SQLITE_DONE && !blobs->IsOpen(p) && ::unlink(blobs->PackPath(p).c_str()) == 0) {
      ++removed;
    }
  }
  if (removed > 0) SyncFolder(blobs->folder());
  return removed;
}

void Database::CollectGarbage(BlobStore* blobs) {
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;  // a transfer may name blobs not yet committed
  EndLookups();
  if (!SweepUnnamed(blobs)) return;
  // Packs without a blob (a writer's pack that got no rows before a crash,
  // or one whose removal was cut short).
  std::vector<int64_t> packs;
  {
    Stmt s(db_,
           "SELECT id FROM packs p WHERE NOT EXISTS (SELECT 1 FROM blobs b WHERE b.pack = p.id)");
    while (s.Step() == SQLITE_ROW) packs.push_back(s.Int(0));
  }
  if (!RemoveEmptyPacks(blobs, packs)) return;
  (void)RemoveLeftoverPacks(blobs);
}

void Database::CollectReleased(std::vector<BlobHash> candidates) {
  BlobStore* blobs = this->blobs();
  if (candidates.empty() || !blobs) return;
  // While a transfer or restore holds the blobs the released ones stay in
  // the index of unnamed blobs, for the next deletion or round of
  // housekeeping.
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  EndLookups();
  (void)SweepUnnamed(blobs);
}

}  // namespace nimbal::server

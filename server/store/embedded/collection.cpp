#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "server/store/embedded/database.h"
#include "server/store/embedded/packs.h"
#include "server/store/embedded/sqlite_util.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

}  // namespace

void Database::CollectGarbage(BlobStore* blobs) {
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;  // a transfer may name blobs not yet committed
  std::vector<int64_t> empty_packs;
  bool ok = Transaction([&] {
    // One pass over the blocks marks what is named. (An index of blocks by
    // blob would spare the pass but cost every block stored a random insert;
    // deletions are rare, blocks are many.)
    if (!Exec(db_, "DELETE FROM blobs WHERE hash NOT IN (SELECT blob FROM blocks);")) {
      return false;
    }
    Stmt s(db_,
           "SELECT id FROM packs p WHERE NOT EXISTS (SELECT 1 FROM blobs b WHERE b.pack = p.id)");
    while (s.Step() == SQLITE_ROW) {
      if (!blobs->IsOpen(s.Int(0))) empty_packs.push_back(s.Int(0));
    }
    Stmt d(db_, "DELETE FROM packs WHERE id=?1");
    for (int64_t p : empty_packs) {
      d.Bind(1, p);
      if (!d.Run()) return false;
      d.Reset();
    }
    return true;
  });
  if (!ok) return;
  for (int64_t p : empty_packs) ::unlink(blobs->PackPath(p).c_str());
}

void Database::CollectReleased(std::vector<BlobHash> candidates) {
  BlobStore* blobs = this->blobs();
  if (candidates.empty() || !blobs) return;
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;  // a transfer may name blobs not yet committed
  EndLookups();
  std::sort(candidates.begin(), candidates.end());
  // One pass over the blocks in a read transaction: the log lets other
  // connections commit meanwhile, and while the collector holds its lock no
  // transfer of this server names a blob it has not committed.
  std::vector<bool> named(candidates.size(), false);
  {
    if (!Exec(db_, "BEGIN;")) return;
    Stmt s(db_, "SELECT blob FROM blocks");
    int rc;
    BlobHash h{};
    while ((rc = s.Step()) == SQLITE_ROW) {
      std::string key = s.Text(0);
      if (key.size() != h.size()) continue;
      std::memcpy(h.data(), key.data(), h.size());
      auto it = std::lower_bound(candidates.begin(), candidates.end(), h);
      if (it != candidates.end() && *it == h) named[static_cast<size_t>(it - candidates.begin())] = true;
    }
    Exec(db_, "COMMIT;");
    if (rc != SQLITE_DONE) return;
  }
  std::vector<BlobHash> unnamed;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!named[i]) unnamed.push_back(candidates[i]);
  }
  std::set<int64_t> touched;
  constexpr size_t kBlobsPerTransaction = 512;
  for (size_t at = 0; at < unnamed.size(); at += kBlobsPerTransaction) {
    bool ok = Transaction([&] {
      Stmt pack(db_, "SELECT pack FROM blobs WHERE hash=?1");
      Stmt d(db_, "DELETE FROM blobs WHERE hash=?1");
      for (size_t i = at; i < std::min(unnamed.size(), at + kBlobsPerTransaction); ++i) {
        pack.BindBlob(1, unnamed[i].data(), unnamed[i].size());
        if (pack.Step() == SQLITE_ROW) touched.insert(pack.Int(0));
        pack.Reset();
        d.BindBlob(1, unnamed[i].data(), unnamed[i].size());
        if (!d.Run()) return false;
        d.Reset();
      }
      return true;
    });
    if (!ok) return;
  }
  std::vector<int64_t> empty_packs;
  bool ok = Transaction([&] {
    Stmt any(db_, "SELECT 1 FROM blobs WHERE pack=?1 LIMIT 1");
    Stmt d(db_, "DELETE FROM packs WHERE id=?1");
    for (int64_t p : touched) {
      any.Bind(1, p);
      bool used = any.Step() == SQLITE_ROW;
      any.Reset();
      if (used || blobs->IsOpen(p)) continue;
      d.Bind(1, p);
      if (!d.Run()) return false;
      d.Reset();
      empty_packs.push_back(p);
    }
    return true;
  });
  if (!ok) return;
  for (int64_t p : empty_packs) ::unlink(blobs->PackPath(p).c_str());
}

}  // namespace nimbal::server

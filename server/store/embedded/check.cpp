// The embedded store's check: every row must name bytes that exist, and
// with the data read every blob must be readable and match its key. The
// database is opened read-only and nothing is changed.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "server/store/embedded/embedded_store.h"
#include "server/store/embedded/sqlite_util.h"
#include "server/store/housekeeping_steps.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

}  // namespace

bool KeyFits(const std::string& key, std::string_view data) {
  if (key.size() != sizeof(BlobHash)) return false;
  if (IsProbeKey(key, data)) return true;
  unsigned char sha[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sha);
  return std::memcmp(sha, key.data(), sizeof(BlobHash)) == 0;
}

namespace {

class Checker {
 public:
  Checker(sqlite3* db, BlobStore* blobs, const std::function<void(const std::string&)>& problem,
          CheckCounts* counts)
      : db_(db), blobs_(blobs), problem_(problem), counts_(counts) {}
  ~Checker() {
    for (auto& [pack, fd] : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Problem(const std::string& text) {
    ++counts_->problems;
    problem_(text);
  }

  // The version or pending transfer a content belongs to, for messages.
  std::string Owner(int64_t content) {
    Stmt v(db_,
           "SELECT f.path, v.version, a.name FROM versions v JOIN files f ON f.id = v.file_id "
           "JOIN accounts a ON a.id = f.account_id WHERE v.content_id = ?1");
    v.Bind(1, content);
    if (v.Step() == SQLITE_ROW) {
      return "version " + std::to_string(v.Int(1)) + " of " + v.Text(0) + " (account " +
             v.Text(2) + ")";
    }
    Stmt u(db_,
           "SELECT u.path, a.name FROM uploads u JOIN accounts a ON a.id = u.account_id "
           "WHERE u.content_id = ?1");
    u.Bind(1, content);
    if (u.Step() == SQLITE_ROW) {
      return "the pending transfer of " + u.Text(0) + " (account " + u.Text(1) + ")";
    }
    return "content " + std::to_string(content) + " (no version or pending transfer)";
  }

  // The size of a pack file, or -1 when it is missing.
  int64_t PackSize(int64_t pack) {
    auto it = sizes_.find(pack);
    if (it != sizes_.end()) return it->second;
    struct stat st {};
    int64_t size = ::stat(blobs_->PackPath(pack).c_str(), &st) == 0 ? st.st_size : -1;
    sizes_[pack] = size;
    return size;
  }

  int PackFd(int64_t pack) {
    auto it = fds_.find(pack);
    if (it != fds_.end()) return it->second;
    // One pack is read at a time (the blobs come in pack order).
    for (auto& [p, fd] : fds_) {
      if (fd >= 0) ::close(fd);
    }
    fds_.clear();
    int fd = ::open(blobs_->PackPath(pack).c_str(), O_RDONLY | O_CLOEXEC);
    fds_[pack] = fd;
    return fd;
  }

  bool Run(bool read_data, std::string* error) {
    {
      Stmt version(db_, "PRAGMA user_version;");
      if (version.Step() != SQLITE_ROW) return Fail("cannot read the database", error);
      schema_ = version.Int(0);
      if (schema_ < 1) {
        Problem("the database is of an earlier version of the server; run the server once to "
                "bring it up to date, then check again");
        return true;
      }
    }
    {
      Stmt quick(db_, "PRAGMA quick_check;");
      int rc;
      while ((rc = quick.Step()) == SQLITE_ROW) {
        if (quick.Text(0) != "ok") Problem("database: " + quick.Text(0));
      }
      if (rc != SQLITE_DONE) return Fail("the database cannot be read", error);
    }
    {
      Stmt fk(db_, "PRAGMA foreign_key_check;");
      while (fk.Step() == SQLITE_ROW) {
        Problem("database: a row of " + fk.Text(0) + " names a missing row of " + fk.Text(2));
      }
    }
    std::set<int64_t> packs;
    {
      Stmt s(db_, "SELECT id FROM packs");
      while (s.Step() == SQLITE_ROW) packs.insert(s.Int(0));
      counts_->packs = static_cast<int64_t>(packs.size());
    }
    for (int64_t p : PackFileNumbers(blobs_->folder())) {
      if (!packs.count(p)) counts_->leftovers.push_back(blobs_->PackPath(p));
    }
    std::sort(counts_->leftovers.begin(), counts_->leftovers.end());
    if (!CheckBlobs(packs, read_data, error)) return false;
    if (!CheckReferenceCounts(error)) return false;
    if (!CheckLiveBytes(error)) return false;
    if (!CheckBlocks(error)) return false;
    {
      Stmt v(db_, "SELECT COUNT(*) FROM versions");
      if (v.Step() == SQLITE_ROW) counts_->versions = v.Int(0);
      Stmt u(db_, "SELECT COUNT(*) FROM uploads");
      if (u.Step() == SQLITE_ROW) counts_->uploads = u.Int(0);
    }
    return true;
  }

 private:
  bool Fail(const std::string& text, std::string* error) {
    if (error) *error = text + ": " + sqlite3_errmsg(db_);
    return false;
  }

  bool CheckBlobs(const std::set<int64_t>& packs, bool read_data, std::string* error) {
    Stmt s(db_, "SELECT hash, pack, offset, length FROM blobs ORDER BY pack, offset");
    std::set<int64_t> missing_packs;
    std::string data;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      ++counts_->blobs;
      const std::string key = s.Text(0);
      const int64_t pack = s.Int(1), offset = s.Int(2), length = s.Int(3);
      const std::string name = "blob " + KeyText(key) + " (pack " + std::to_string(pack) +
                               ", offset " + std::to_string(offset) + ", " +
                               std::to_string(length) + " bytes)";
      if (key.size() != sizeof(BlobHash)) {
        Problem(name + ": the key is not " + std::to_string(sizeof(BlobHash)) + " bytes");
      }
      if (!packs.count(pack)) Problem(name + ": no pack " + std::to_string(pack) + " is listed");
      const int64_t size = PackSize(pack);
      if (size < 0) {
        // One line per missing pack.
        if (missing_packs.insert(pack).second) {
          Problem("pack file " + blobs_->PackPath(pack) + " is missing, with every blob in it");
        }
        continue;
      }
      if (offset < 0 || length < 0 || offset + length > size) {
        Problem(name + ": lies beyond the end of the pack file (" + std::to_string(size) +
                " bytes)");
        continue;
      }
      if (!read_data) continue;
      int fd = PackFd(pack);
      data.resize(static_cast<size_t>(length));
      if (fd < 0 || !ReadPackBytes(fd, offset, &data)) {
        Problem(name + ": cannot be read: " + std::strerror(errno));
        continue;
      }
      if (KeyFits(key, data)) {
        ++counts_->blobs_verified;
      } else if (TakenContentKey(data)) {
        ++counts_->blobs_random_key;
      } else {
        Problem(name + ": its bytes do not match its key");
      }
    }
    if (rc != SQLITE_DONE) return Fail("the blob index cannot be read", error);
    return true;
  }

  // A blob whose bytes fit none of its keys is either filed under a random
  // key, or has changed on disk. A random key is only given when the
  // content key of the same bytes was found taken, so the blob that took
  // it is still there; the changed bytes of a blob almost surely have no
  // blob under any of their content keys.
  bool TakenContentKey(const std::string& data) {
    Stmt s(db_, "SELECT 1 FROM blobs WHERE hash = ?1");
    for (int probe = 0; probe < kBlobKeyProbes; ++probe) {
      BlobHash k = BlobKey(data, probe);
      s.BindBlob(1, k.data(), k.size());
      bool found = s.Step() == SQLITE_ROW;
      s.Reset();
      if (found) return true;
    }
    return false;
  }

  // Each blob's count of the blocks that name it: the collector removes
  // a blob whose count is zero, so a count below the truth loses data.
  bool CheckReferenceCounts(std::string* error) {
    if (schema_ < 3) return true;  // counted at the update
    Stmt s(db_,
           "SELECT o.hash, o.refs, COALESCE(c.n, 0) FROM blobs o LEFT JOIN "
           "(SELECT blob, COUNT(*) AS n FROM blocks GROUP BY blob) c ON c.blob = o.hash "
           "WHERE o.refs != COALESCE(c.n, 0)");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Problem("blob " + KeyText(s.Text(0)) + ": counts " + std::to_string(s.Int(1)) +
              " blocks naming it, " + std::to_string(s.Int(2)) + " do");
    }
    if (rc != SQLITE_DONE) return Fail("the blob counts cannot be read", error);
    return true;
  }

  // Each pack's count of the bytes of its blobs (see LiveBytesFault).
  bool CheckLiveBytes(std::string* error) {
    if (schema_ < 3) return true;  // counted at the update
    Stmt s(db_,
           "SELECT p.id, p.live, COALESCE(t.bytes, 0) FROM packs p LEFT JOIN "
           "(SELECT pack, SUM(length) AS bytes FROM blobs GROUP BY pack) t ON t.pack = p.id "
           "WHERE p.live != COALESCE(t.bytes, 0) ORDER BY p.id");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Problem(LiveBytesFault("pack " + std::to_string(s.Int(0)), s.Int(1), s.Int(2)));
    }
    if (rc != SQLITE_DONE) return Fail("the packs' live bytes cannot be read", error);
    return true;
  }

  bool CheckBlocks(std::string* error) {
    // The blocks in key order (content, seq), each with the blob it names.
    Stmt s(db_,
           "SELECT b.content_id, b.seq, b.file_offset, b.raw_length, b.sent_length, "
           "o.length, o.hash IS NULL, b.blob FROM blocks b LEFT JOIN blobs o ON o.hash = b.blob "
           "ORDER BY b.content_id, b.seq");
    int64_t content = -1;
    int64_t next_seq = 0, next_offset = 0;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      ++counts_->blocks;
      const int64_t c = s.Int(0), seq = s.Int(1), offset = s.Int(2), raw = s.Int(3);
      if (c != content) {
        content = c;
        next_seq = 0;
        next_offset = 0;
      }
      const std::string name = "block " + std::to_string(seq) + " of ";
      if (seq != next_seq) {
        Problem(name + Owner(c) + ": blocks " + std::to_string(next_seq) + " to " +
                std::to_string(seq - 1) + " are missing");
      } else if (offset != next_offset) {
        Problem(name + Owner(c) + ": starts at file offset " + std::to_string(offset) +
                ", the block before it ends at " + std::to_string(next_offset));
      }
      next_seq = seq + 1;
      next_offset = offset + raw;
      if (s.Int(6) != 0) {
        Problem(name + Owner(c) + ": names blob " + KeyText(s.Text(7)) + ", which is not stored");
      } else if (s.Int(5) != s.Int(4)) {
        Problem(name + Owner(c) + ": names blob " + KeyText(s.Text(7)) + " of " +
                std::to_string(s.Int(5)) + " bytes for " + std::to_string(s.Int(4)) +
                " bytes sent");
      }
    }
    if (rc != SQLITE_DONE) return Fail("the blocks cannot be read", error);
    return true;
  }

  sqlite3* db_;
  BlobStore* blobs_;
  const std::function<void(const std::string&)>& problem_;
  CheckCounts* counts_;
  int64_t schema_ = 0;  // the database's version
  std::map<int64_t, int64_t> sizes_;
  std::map<int64_t, int> fds_;
};

}  // namespace

bool EmbeddedStore::Check(bool read_data, const std::function<void(const std::string&)>& problem,
                          CheckCounts* counts, std::string* error) {
  *counts = CheckCounts{};
  sqlite3* db = nullptr;
  const std::string path = database_path();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    if (error) *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 30000);
  // One snapshot for the whole check, so that a running server's commits
  // do not show as faults half-way.
  bool ok = Exec(db, "BEGIN;");
  if (!ok && error) *error = std::string("cannot read ") + path + ": " + sqlite3_errmsg(db);
  if (ok) {
    Checker checker(db, &blobs_, problem, counts);
    ok = checker.Run(read_data, error);
  }
  Exec(db, "COMMIT;");
  sqlite3_close(db);
  return ok;
}

}  // namespace nimbal::server

// Compaction of the embedded store's packs. A pack is written once and
// never changed; when most of its blobs are no longer named, the ones that
// are are copied into a new pack, the rows switched to the copies in one
// transaction, and the old file removed only after that commit. A crash
// before the commit leaves the rows naming the old pack (the new pack,
// named by no blob, goes at the next collection); one after it leaves an
// old file that no row names, which the housekeeping removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/embedded/database.h"
#include "server/store/embedded/packs.h"
#include "server/store/embedded/sqlite_util.h"
#include "server/store/housekeeping_steps.h"
#include "server/server.h"

namespace nimbal::server {

namespace {

using sqlite::Stmt;

// The alignment of the pack writers' writes (see PackWriter).
constexpr int64_t kAlignment = 4096;

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct Move {
  BlobHash key{};
  int64_t from = 0;
  BlobLocation to;
};

}  // namespace

std::optional<CompactionCounts> Database::Compact(BlobStore* blobs,
                                                  const CompactionSettings& settings) {
  auto step = [&](const char* name) {
    if (settings.at_step) settings.at_step(name);
  };
  CompactionCounts counts;
  // The collector's hold: no transfer names blobs it has not committed, no
  // restore reads a blob by a location read before the switch, and the
  // collector does not run meanwhile.
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    counts.busy = true;
    return counts;
  }
  EndLookups();
  counts.leftovers_removed = RemoveLeftoverPacks(blobs);

  std::vector<PackCandidate> candidates;
  {
    Stmt s(db_, "SELECT id, live FROM packs ORDER BY id");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      PackCandidate c{s.Int(0), s.Int(1), 0};
      if (blobs->IsOpen(c.pack)) continue;
      c.size = FileSize(blobs->PackPath(c.pack));
      // A missing file is a fault for the check to report; an empty pack
      // is the collector's.
      if (c.size <= 0 || c.live <= 0) continue;
      // A pack's file ends on a multiple of the writers' alignment: one
      // whose live bytes would take as much space again is left as it is.
      const int64_t copy_size = (c.live + kAlignment - 1) / kAlignment * kAlignment;
      if (c.live * 100 < c.size * settings.live_below_percent && copy_size < c.size) {
        candidates.push_back(c);
      }
    }
    if (rc != SQLITE_DONE) return std::nullopt;
  }
  // The emptiest first: the most space for the fewest bytes copied.
  std::sort(candidates.begin(), candidates.end(),
            [](const PackCandidate& a, const PackCandidate& b) {
              return a.live * b.size < b.live * a.size;
            });
  const std::vector<PackCandidate> chosen =
      PacksOfARound(candidates, settings.bytes_per_round, &counts.more);
  if (chosen.empty()) return counts;
  step("chosen");

  // Copy the named blobs into new packs of a writer of this round, pack by
  // pack, each blob checked against its key as it is read. A pack with a
  // blob that fails the check is left whole: nothing of it is copied, it
  // is not removed, and the check of the store shows the blob.
  std::vector<Move> moves;
  std::vector<int64_t> new_packs;
  std::vector<PackCandidate> emptied;  // chosen packs whose named blobs were all copied
  {
    PackWriter writer(blobs, this);
    Stmt s(db_, "SELECT hash, offset, length FROM blobs WHERE pack=?1 AND refs > 0 ORDER BY offset");
    Stmt taken(db_, "SELECT 1 FROM blobs WHERE hash = ?1");
    // A blob filed under a random key (its content key was taken) fits no
    // key of its bytes; the blob that took the key vouches for them.
    auto content_key_taken = [&](const std::string& data) {
      for (int probe = 0; probe < kBlobKeyProbes; ++probe) {
        const BlobHash k = BlobKey(data, probe);
        taken.BindBlob(1, k.data(), k.size());
        const bool found = taken.Step() == SQLITE_ROW;
        taken.Reset();
        if (found) return true;
      }
      return false;
    };
    for (const PackCandidate& c : chosen) {
      int fd = ::open(blobs->PackPath(c.pack).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      s.Bind(1, c.pack);
      int rc;
      bool ok = true;
      bool damaged = false;
      std::vector<std::pair<Move, std::string>> staged;
      while (ok && (rc = s.Step()) == SQLITE_ROW) {
        Move m;
        const std::string key = s.Text(0);
        if (key.size() != m.key.size()) {
          ok = false;
          break;
        }
        std::copy(key.begin(), key.end(), m.key.begin());
        m.from = c.pack;
        std::string data(static_cast<size_t>(s.Int(2)), '\0');
        ok = ReadPackBytes(fd, s.Int(1), &data);
        if (!ok) break;
        if (!KeyFits(key, data) && !content_key_taken(data)) {
          LogLine("compaction: blob %s (pack %lld): its bytes do not match its key; the blob "
                  "and its pack are left where they are",
                  KeyText(key).c_str(), static_cast<long long>(c.pack));
          ++counts.blobs_damaged;
          damaged = true;
          continue;
        }
        staged.emplace_back(m, std::move(data));
      }
      ::close(fd);
      s.Reset();
      if (!ok || rc != SQLITE_DONE) return std::nullopt;
      if (damaged) continue;
      for (auto& [m, data] : staged) {
        if (!writer.Append(data, &m.to)) return std::nullopt;
        moves.push_back(m);
        counts.bytes_copied += m.to.length;
        if (new_packs.empty() || new_packs.back() != m.to.pack) new_packs.push_back(m.to.pack);
      }
      emptied.push_back(c);
    }
    if (emptied.empty()) return counts;
    step("copied");
    if (!writer.Sync()) return std::nullopt;
    step("synced");
  }  // the new packs are closed (and synced) here

  // Switch the rows in one transaction. What is left in an old pack after
  // its named blobs moved must be unnamed; anything else stops the switch.
  bool ok = Transaction([&] {
    Stmt move(db_, "UPDATE blobs SET pack=?2, offset=?3 WHERE hash=?1 AND pack=?4");
    std::map<int64_t, int64_t> arrived;
    for (const Move& m : moves) {
      move.BindBlob(1, m.key.data(), m.key.size()).Bind(2, m.to.pack).Bind(3, m.to.offset);
      move.Bind(4, m.from);
      if (!move.Run() || sqlite3_changes(db_) != 1) return false;
      move.Reset();
      arrived[m.to.pack] += m.to.length;
    }
    Stmt live(db_, "UPDATE packs SET live = live + ?2 WHERE id = ?1");
    for (const auto& [pack, bytes] : arrived) {
      live.Bind(1, pack).Bind(2, bytes);
      if (!live.Run()) return false;
      live.Reset();
    }
    Stmt unnamed(db_, "DELETE FROM blobs WHERE pack=?1 AND refs <= 0");
    Stmt rest(db_, "SELECT 1 FROM blobs WHERE pack=?1 LIMIT 1");
    Stmt gone(db_, "DELETE FROM packs WHERE id=?1");
    for (const PackCandidate& c : emptied) {
      unnamed.Bind(1, c.pack);
      rest.Bind(1, c.pack);
      gone.Bind(1, c.pack);
      if (!unnamed.Run() || rest.Step() != SQLITE_DONE || !gone.Run()) return false;
      unnamed.Reset();
      rest.Reset();
      gone.Reset();
    }
    return true;
  });
  if (!ok) return std::nullopt;  // the new packs, named by nothing, go at the next collection
  step("committed");

  int64_t new_size = 0;
  for (int64_t p : new_packs) new_size += std::max<int64_t>(FileSize(blobs->PackPath(p)), 0);
  bool first = true;
  for (const PackCandidate& c : emptied) {
    if (::unlink(blobs->PackPath(c.pack).c_str()) == 0) counts.bytes_returned += c.size;
    ++counts.packs;
    if (first) step("removed one");
    first = false;
  }
  int dir = ::open(blobs->folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  counts.bytes_returned -= new_size;
  counts.blobs_moved = static_cast<int64_t>(moves.size());
  step("done");
  return counts;
}

}  // namespace nimbal::server
